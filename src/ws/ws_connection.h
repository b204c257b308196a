#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http/http.h"

namespace ranvex::ws {

// Time limits that keep a client that stops reading from stalling its senders.
struct ConnectionOptions {
    // One frame write; past it the connection is closed.
    std::chrono::milliseconds WriteDeadline{std::chrono::seconds(10)};
    // A sender's wait on a full queue; past it the connection is closed.
    std::chrono::milliseconds QueueDeadline{std::chrono::seconds(10)};
};
void SetConnectionOptions(ConnectionOptions options);
ConnectionOptions CurrentConnectionOptions();

// One WebSocket client: its socket, a queue of outgoing messages, a close signal and a
// close that runs once. The socket's reads and writes run on its own strand, so the
// reader and the writer thread may use it at the same time.
class Connection {
public:
    static constexpr std::size_t kQueueCapacity = 1000;
    using Message = std::shared_ptr<const std::string>;

    explicit Connection(std::shared_ptr<platform::http::WebSocketConn> conn,
                        ConnectionOptions options = CurrentConnectionOptions());
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Waits until the queue takes the message or the connection closes. True when queued.
    // A queue that stays full for QueueDeadline closes the connection.
    bool Send(Message message);
    // Closes the network connection (no close frame), sets the close signal and drops the
    // queued messages; only the first call does anything.
    void Close();
    bool IsClosed() const { return isClosed_.load(); }

    // Reads until the connection ends (on the request's thread); closes on a failed read.
    void ReadLoop();
    // Writes queued messages as text frames until the close signal or a failed write; closes.
    void WriteLoop();

    platform::http::WebSocketConn& WsConn() { return *WsConn_; }
    std::size_t Queued() const;

private:
    const std::shared_ptr<platform::http::WebSocketConn> WsConn_;
    const ConnectionOptions options_;

    mutable std::mutex queueMu_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<Message> OutChan_;  // guarded by queueMu_
    bool CloseChan_ = false;       // guarded by queueMu_: the close signal

    std::mutex mutex_;                // guards closing
    std::atomic<bool> isClosed_{false};  // set under mutex_
};

// A new random (version 4) UUID in its 36-character text form.
std::string NewSessionId();

// Runs an accepted session to its end: the writer on a thread of its own, the reader on
// the calling thread; once the reader ends, the connection is closed, leave runs (the
// session leaves its registry) and the writer is joined.
void RunSession(const std::shared_ptr<Connection>& conn, const std::function<void()>& leave);

}  // namespace ranvex::ws
