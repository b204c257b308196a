#pragma once

// Shared by the two translation units that use the network library; nothing else includes it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/http/http.h"

namespace ranvex::platform::http::detail {

namespace beast = boost::beast;
using BeastRequest = beast::http::request<beast::http::string_body>;
using BeastResponse = beast::http::response<beast::http::string_body>;

// The library's message for res (its body moved out), for answers AnswerHead leaves to it.
inline std::shared_ptr<BeastResponse> BeastAnswer(Response& res, unsigned version, bool keep_alive) {
    auto msg = std::make_shared<BeastResponse>();
    msg->version(version);
    msg->result(static_cast<unsigned>(res.status));
    for (const auto& [k, v] : res.headers) msg->insert(k, v);
    if (!res.content_type.empty()) msg->set(beast::http::field::content_type, res.content_type);
    msg->keep_alive(keep_alive);
    bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
    if (bodiless) {
        // no body and no length
    } else if (res.head_only) {
        msg->content_length(res.body.size());
    } else {
        msg->body() = std::move(res.body);
        msg->content_length(msg->body().size());
    }
    return msg;
}

// Open connections, so that a stopping server can close them all.
class ConnectionRegistry {
public:
    // 0 when the server is stopping: the caller closes the connection itself.
    uint64_t Add(std::function<void()> closer) {
        std::lock_guard lock(mu_);
        if (closing_) return 0;
        uint64_t id = ++next_;
        closers_.emplace(id, std::move(closer));
        return id;
    }
    void Remove(uint64_t id) {
        std::lock_guard lock(mu_);
        closers_.erase(id);
    }
    void CloseAll() {
        std::unordered_map<uint64_t, std::function<void()>> all;
        {
            std::lock_guard lock(mu_);
            closing_ = true;
            all.swap(closers_);
        }
        for (auto& [id, close] : all) close();
    }

private:
    std::mutex mu_;
    bool closing_ = false;                                         // guarded by mu_
    uint64_t next_ = 0;                                            // guarded by mu_
    std::unordered_map<uint64_t, std::function<void()>> closers_;  // guarded by mu_
};

// Completes the WebSocket handshake on stream for req; done runs on the connection's strand.
// keep_alive holds the server's network context for as long as the connection lives. A client
// silent for idle_timeout (pinged at half of it) is cut off; zero: never.
void AcceptWebSocket(std::shared_ptr<void> keep_alive, std::shared_ptr<ConnectionRegistry> registry,
                     beast::tcp_stream stream, BeastRequest req, std::string remote, std::chrono::milliseconds idle_timeout,
                     std::function<void(Result<std::shared_ptr<WebSocketConn>>)> done);

}  // namespace ranvex::platform::http::detail
