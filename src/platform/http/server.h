#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/error/error.h"
#include "platform/http/http.h"

namespace ranvex::platform::http {

struct ServerOptions {
    // Empty: every interface, IPv6 and IPv4 on one socket (IPv4 alone on a host without IPv6).
    std::string host;
    uint16_t port = 8820;          // 0 picks a free port (see Server::Port)
    int io_threads = 2;
    std::chrono::milliseconds header_timeout = std::chrono::seconds(60);  // idle connection / request head
    std::chrono::milliseconds body_timeout = std::chrono::minutes(5);     // whole request body
    std::chrono::milliseconds write_timeout = std::chrono::minutes(1);    // whole answer
    std::size_t header_limit = 64u << 10;
    // Handlers run on at most handler_threads threads; up to handler_queue requests wait for
    // one. A request beyond that is answered 503 at once.
    std::size_t handler_threads = 32;
    std::size_t handler_queue = 1024;
    // Routes marked RunOn::Store run on this many fixed workers (zero: one per core the process
    // may run on), with up to handler_queue requests waiting; beyond that, 503 as above.
    std::size_t store_threads = 0;
    // A WebSocket client that sends nothing (not even a pong to the pings sent at half this
    // time) is cut off after it; zero: never.
    std::chrono::milliseconds websocket_idle_timeout = std::chrono::seconds(60);
    // Failures the server handles itself (a connection dropped after a handler threw):
    // message and error text. Unset: not written anywhere.
    std::function<void(const std::string& message, const std::string& error)> error_log = nullptr;
};

// HTTP/1.1 server for one engine: REST, static files and WebSocket upgrades on one port.
// Network I/O runs on a few threads of its own; each route's handlers run where the route
// asks (RunOn): on the handler threads, on the store workers or on the network thread.
class Server {
public:
    Server(std::shared_ptr<const Engine> engine, ServerOptions options = {});
    ~Server();  // Stop
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens. Fails (ErrorKind::Io) with a text such as
    // "listen tcp :8820: bind: address already in use".
    Result<void> Listen();
    // The bound port, after Listen.
    uint16_t Port() const;
    // Accepts and serves on background threads; Listen first.
    void Start();
    // Closes the listener and every connection (WebSocket ones included), waits for handlers
    // to return. Never call from a handler.
    void Stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace ranvex::platform::http
