/*
 * Sends real HTTP and WebSocket requests to an engine on a loopback port and checks what surrounds
 * the handlers: CORS headers, the 204 for OPTIONS, the 404 text, the answer to a throwing handler
 * and the request log. The fixture puts test routes into the process-wide hooks, then builds and
 * starts the server. After an answer, tests look up the matching entry in a capturing log by its
 * path. The last test does without the fixture and lets runServer end a child process.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/ranvex/server.h"
#include "initialize/router.h"
#include "platform/http/capture_log.h"
#include "platform/http/http_client.h"

namespace ranvex::cmd {
namespace {

namespace http = platform::http;
using testing::Fetch;
using testing::Get;
using testing::HttpCall;

// Compared as whole strings, and an absent header fails like a wrong one, so a change to these
// headers in the server has to be made here too.
const std::pair<std::string, std::string> kCors[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept, Authorization, x-access-token"},
    {"Access-Control-Expose-Headers",
     "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, Content-Language, "
     "Content-Type"},
    {"Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT"},
};

void expectCors(const testing::HttpAnswer& a) {
    for (const auto& [name, value] : kCors) EXPECT_EQ(a.Header(name), value) << name;
}

struct ProcessServerTest : ::testing::Test {
    void SetUp() override {
        log = std::make_shared<testing::CaptureLog>();
        core::AppLogger().SetCore(log);
        initialize::Routes().WebSocketRoutes = [](http::Engine& e) {
            e.WebSocket("/websocket/echo/:code", [](http::Context& c, Result<std::shared_ptr<http::WebSocketConn>> ws) {
                if (!ws) return;
                while (auto msg = (*ws)->Read()) (void)(*ws)->WriteText(c.Param("code") + ":" + *msg, std::chrono::seconds(5));
            });
        };
        initialize::Routes().ApiRouters = [](http::Engine& e) {
            auto g = e.Group("t");
            g.GET("ok", [](http::Context& c) { c.String(200, "ok"); });
            g.GET("panic", [](http::Context&) { throw std::runtime_error("bad <value> & more"); });
            g.GET("partial", [](http::Context& c) {
                c.Data(201, "text/plain", "begun;");
                throw std::runtime_error("late");
            });
        };
        // Port 0 lets the kernel pick a free port, so the number is known only after Listen.
        server = std::make_unique<http::Server>(NewEngine(), http::ServerOptions{"127.0.0.1", 0});
        ASSERT_TRUE(server->Listen().has_value());
        server->Start();
        port = server->Port();
    }
    void TearDown() override {
        // The server stops first, while the routes and the log its requests use are still in
        // place.
        server->Stop();
        initialize::Routes() = {};
        core::AppLogger().SetCore(nullptr);
    }
    std::optional<testing::LoggedEntry> requestLine(const std::string& path) {
        // The message is the path without its query; the two fields set the request's own entry
        // apart from others with the same text. It waits because the entry may be written after
        // the client has its answer.
        return log->WaitFor([&](const testing::LoggedEntry& e) {
            return e.message == path && e.fields.contains("status") && e.fields.contains("latency");
        });
    }
    std::shared_ptr<testing::CaptureLog> log;
    std::unique_ptr<http::Server> server;
    uint16_t port = 0;
};

TEST_F(ProcessServerTest, OptionsIsAnswered204BeforeRouting) {
    // A routed path and an unknown one get the same answer, which shows that no route is
    // consulted.
    for (std::string target : {"/t/ok", "/no/route/here"}) {
        SCOPED_TRACE(target);
        auto a = Fetch(port, HttpCall{"OPTIONS", target, {{"Origin", "http://x"}}, {}});
        EXPECT_EQ(a.status, 204);
        EXPECT_EQ(a.body, "");
        EXPECT_FALSE(a.Header("Content-Length").has_value());
        expectCors(a);
        auto line = requestLine(target);
        ASSERT_TRUE(line.has_value()) << "OPTIONS requests are still logged";
        EXPECT_EQ(line->fields["status"], 204);
        EXPECT_EQ(line->fields["method"], "OPTIONS");
    }
}

TEST_F(ProcessServerTest, UnknownPathGetsNotFoundWithCorsHeaders) {
    auto a = Get(port, "/nowhere?x=1");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found");
    EXPECT_EQ(a.Header("Content-Type"), "text/plain");
    expectCors(a);
    auto line = requestLine("/nowhere");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, core::Level::Info);
    EXPECT_EQ(line->fields["query"], "x=1");
    EXPECT_EQ(line->fields["ip"], "127.0.0.1");
}

TEST_F(ProcessServerTest, ThrowingHandlerAnswers200WithTheTextAsJson) {
    auto a = Get(port, "/t/panic");
    EXPECT_EQ(a.status, 200);
    // The text becomes a JSON string with angle brackets and ampersand escaped, while the log
    // entry keeps it raw.
    EXPECT_EQ(a.body, R"("bad \u003cvalue\u003e \u0026 more")");
    expectCors(a);
    auto logged = log->WaitForMessage("接口发生异常");
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(logged->level, core::Level::Error);
    EXPECT_EQ(logged->fields["err"], "bad <value> & more");
    auto line = requestLine("/t/panic");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->fields["status"], 200);

    // Status 201 and some body are set before the throw, so the error text is added to the body
    // but the status does not turn into 200.
    a = Get(port, "/t/partial");
    EXPECT_EQ(a.status, 201) << "what the handler wrote stays; the JSON text follows it";
    EXPECT_EQ(a.body, "begun;\"late\"");
}

TEST_F(ProcessServerTest, PingAndStaticFiles) {
    auto a = Get(port, "/ping");
    EXPECT_EQ(a.body, "pong");
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");

    auto old = std::filesystem::current_path();
    auto dir = std::filesystem::temp_directory_path() / ("cmd-static-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "web/static");
    std::ofstream(dir / "web/static/app.css") << "body{}";
    // The server was started in another folder, so this passes only if the relative path is
    // resolved at request time. The working folder belongs to the whole process and is put back
    // before this one is removed.
    std::filesystem::current_path(dir);
    a = Get(port, "/static/app.css");
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "body{}");
    expectCors(a);
}

TEST_F(ProcessServerTest, WebSocketRoutesGoThroughTheMiddleware) {
    testing::WsClient client;
    ASSERT_TRUE(client.Connect(port, "/websocket/echo/D1"));
    ASSERT_TRUE(client.Send("hi"));
    EXPECT_EQ(client.Read(), std::optional<std::string>("D1:hi"));
    client.CloseFrame();
    auto line = requestLine("/websocket/echo/D1");
    ASSERT_TRUE(line.has_value()) << "the request log writes its line once the connection has ended";
    EXPECT_EQ(line->fields["status"], 101);
}

TEST(RunServer, TakenPortIsFatal) {
    // Listening alone takes the port, so holder is never started. runServer exits in the death
    // test's child, and the pattern is matched against that child's stderr.
    http::Server holder(std::make_shared<http::Engine>(), http::ServerOptions{"127.0.0.1", 0});
    ASSERT_TRUE(holder.Listen().has_value());
    uint16_t taken = holder.Port();
    platform::stop::StopSignal stop;
    EXPECT_EXIT(runServer(stop, http::ServerOptions{"127.0.0.1", taken}), ::testing::ExitedWithCode(1),
                "Start HTTP Server error.*address already in use");
}

}  // namespace
}  // namespace ranvex::cmd
