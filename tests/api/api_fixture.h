/*
 * Lets a test reach the API over real sockets: SetUp builds the routes and starts a server on
 * loopback, and each request helper asks that server for its port and blocks until the whole
 * answer is read. The orders and the task edit queue live outside the fixture, so they are reset
 * before and after each test. The base is set up first and torn down last, so the stores outlast
 * the server.
 */
#pragma once
// A live API server over fresh databases, and a plain HTTP client for it.

#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/task_orders.h"
#include "initialize/router.h"
#include "platform/http/server.h"
#include "router/router.h"
#include "service/store_fixture.h"
#include "task/task_edit.h"

namespace ranvex::testing {

struct HttpAnswer {
    int status = 0;
    std::string contentType;
    std::string body;
    // Parses without exceptions: a body that is not JSON gives a discarded value, for which
    // is_object() is false.
    nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One request on a connection of its own. A null body sends none.
inline HttpAnswer Request(uint16_t port, const std::string& method, const std::string& target,
                          const std::string* body = nullptr) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> req{http::string_to_verb(method), target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (body != nullptr) {
        req.set(http::field::content_type, "application/json");
        req.body() = *body;
    }
    // Sets Content-Length from the body; a POST without one is sent with length 0.
    req.prepare_payload();
    http::write(socket, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 64u << 20 is 67108864 bytes, or 64 MiB.
    parser.body_limit(64u << 20);
    http::read(socket, buffer, parser);
    auto res = parser.release();
    // The answer is already complete, so an error from a peer that closed first is ignored.
    beast::error_code ec;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    return {static_cast<int>(res.result_int()), std::string(res[http::field::content_type]), res.body()};
}

inline void DrainTaskEditQueue() {
    while (task::TaskEditQueue().TryTake()) {
    }
}

// Fresh databases, the API routes on an engine and a server on a free loopback port.
class ApiTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal assertion in the base only returns from the base's SetUp, so it has to be
        // checked here before going on.
        if (HasFatalFailure()) return;
        api::OpenOrders();
        DrainTaskEditQueue();
        router::InstallRouteHooks();
        engine = std::make_shared<platform::http::Engine>();
        initialize::InitRouters(*engine);
        platform::http::ServerOptions o;
        o.host = "127.0.0.1";
        // Port 0 lets the system choose a free port; the requests read the real one from Port().
        o.port = 0;
        server = std::make_unique<platform::http::Server>(engine, o);
        auto l = server->Listen();
        ASSERT_TRUE(l) << l.error().message;
        server->Start();
    }
    void TearDown() override {
        // The pointer is null when SetUp stopped before making the server.
        if (server) server->Stop();
        server.reset();
        api::OpenOrders();
        DrainTaskEditQueue();
        StoreTest::TearDown();
    }

    HttpAnswer Get(const std::string& target) { return Request(server->Port(), "GET", target); }
    HttpAnswer Post(const std::string& target, const std::string& body) {
        return Request(server->Port(), "POST", target, &body);
    }
    HttpAnswer PostEmpty(const std::string& target) { return Request(server->Port(), "POST", target); }

    std::shared_ptr<platform::http::Engine> engine;
    std::unique_ptr<platform::http::Server> server;
};

}  // namespace ranvex::testing
