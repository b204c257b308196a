#include "platform/http/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <future>
#include <strings.h>

namespace ranvex::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

// The first match wins, ignoring case. Sizes are compared first because strncasecmp is bounded by
// k.size() and a string_view need not end in a NUL.
std::optional<std::string> HttpAnswer::Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    return std::nullopt;
}

namespace {

// buf may hold bytes beyond this answer, so two answers on one connection must be read with the
// same buffer.
HttpAnswer readAnswer(tcp::socket& s, beast::flat_buffer& buf, bool head = false) {
    HttpAnswer a;
    bhttp::response_parser<bhttp::string_body> p;
    // An answer to HEAD may state a Content-Length with no body behind it; without skip the parser
    // would wait for those bytes.
    p.skip(head);
    // Beast limits response bodies to 8 MB by default and reports an error above that; this allows
    // 1 GiB.
    p.body_limit(1u << 30);
    beast::error_code ec;
    bhttp::read(s, buf, p, ec);
    // A connection cut in the middle of a body ends here too: status stays 0 and the partial
    // answer is dropped.
    if (ec) {
        a.closed = true;
        return a;
    }
    auto& m = p.get();
    a.status = static_cast<int>(m.result_int());
    for (const auto& f : m) a.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    a.body = m.body();
    return a;
}

tcp::socket connectTo(net::io_context& ioc, uint16_t port) {
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    return s;
}

}  // namespace

HttpAnswer Fetch(uint16_t port, const HttpCall& call) {
    net::io_context ioc;
    auto s = connectTo(ioc, port);
    std::string head = call.method + " " + call.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : call.headers) head += k + ": " + v + "\r\n";
    // An empty POST still states Content-Length: 0; other methods without a body send no length.
    if (!call.body.empty() || call.method == "POST") head += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
    if (call.expect_continue) head += "Expect: 100-continue\r\n";
    head += "Connection: close\r\n\r\n";
    beast::error_code ec;
    beast::flat_buffer buf;
    if (!call.expect_continue) {
        net::write(s, net::buffer(head + call.body), ec);
        return readAnswer(s, buf, call.method == "HEAD");
    }
    net::write(s, net::buffer(head), ec);
    HttpAnswer first = readAnswer(s, buf);
    // A 1xx answer has no body, so the parser finishes after its header. Any other status is
    // already the final answer, and the body stays unsent.
    if (first.closed || first.status != 100) return first;
    net::write(s, net::buffer(call.body), ec);
    HttpAnswer a = readAnswer(s, buf);
    a.got_continue = true;
    return a;
}

HttpAnswer Get(uint16_t port, const std::string& target) { return Fetch(port, HttpCall{"GET", target, {}, {}, false}); }

HttpAnswer SendRaw(uint16_t port, const std::string& bytes) {
    net::io_context ioc;
    auto s = connectTo(ioc, port);
    beast::error_code ec;
    net::write(s, net::buffer(bytes), ec);
    beast::flat_buffer buf;
    return readAnswer(s, buf, bytes.starts_with("HEAD "));
}

std::string MultipartBody(const std::string& boundary, const std::vector<FormPart>& parts) {
    std::string body;
    for (const auto& p : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + p.data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

// ws is built on ioc, so ioc comes first; destruction runs in reverse and removes the stream
// before its context.
struct WsClient::Impl {
    net::io_context ioc;
    beast::websocket::stream<tcp::socket> ws{ioc};
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
// Defined where Impl is complete, which unique_ptr needs to delete it.
WsClient::~WsClient() = default;

bool WsClient::Connect(uint16_t port, const std::string& target) {
    beast::error_code ec;
    impl_->ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return false;
    impl_->ws.handshake("127.0.0.1", target, ec);
    return !ec;
}

bool WsClient::Send(const std::string& text) {
    beast::error_code ec;
    impl_->ws.text(true);
    impl_->ws.write(net::buffer(text), ec);
    return !ec;
}

// Returns nullopt for a timeout as well as for a read error.
std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
    beast::flat_buffer buf;
    std::optional<std::string> out;
    bool done = false;
    impl_->ws.async_read(buf, [&](beast::error_code ec, std::size_t) {
        done = true;
        if (!ec) out = beast::buffers_to_string(buf.data());
    });
    // A context that ran out of work stays stopped; without restart, a second Read would return at
    // once.
    impl_->ioc.restart();
    impl_->ioc.run_for(timeout);
    // The pending handler refers to locals of this call, so it must finish before the return.
    // Closing the socket makes it complete with an error, which the second run delivers; the
    // connection is then unusable.
    if (!done) {
        beast::error_code ec;
        impl_->ws.next_layer().close(ec);
        impl_->ioc.restart();
        impl_->ioc.run();
    }
    return out;
}

void WsClient::CloseFrame() {
    beast::error_code ec;
    impl_->ws.close(beast::websocket::close_code::normal, ec);
}

uint16_t FreePort() {
    net::io_context ioc;
    // Port 0 lets the system choose; the acceptor closes on return, which leaves the port for the
    // caller to bind.
    tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

}  // namespace ranvex::testing
