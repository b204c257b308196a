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
    // A sender's wait on a full queue; past it the connection is closed. Zero: a full queue
    // closes the connection at once, so a sender never waits on a client.
    std::chrono::milliseconds QueueDeadline{0};
};
void SetConnectionOptions(ConnectionOptions options);
ConnectionOptions CurrentConnectionOptions();

// One WebSocket client: its socket, a queue of outgoing messages, a close signal and a
// close that runs once. On a socket that supports it (IsAsync) the session needs no thread:
// reads arrive on the network strand and the queue is written by one write in flight at a
// time, started by Send and continued by each write's completion. Otherwise ReadLoop and
// WriteLoop run on threads.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    static constexpr std::size_t kQueueCapacity = 1000;
    using Message = std::shared_ptr<const std::string>;

    explicit Connection(std::shared_ptr<platform::http::WebSocketConn> conn,
                        ConnectionOptions options = CurrentConnectionOptions());
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Queues the message; true when queued. A full queue waits up to QueueDeadline for room
    // (none by default), then closes the connection.
    bool Send(Message message);
    // Closes the network connection (no close frame), sets the close signal and drops the
    // queued messages; only the first call does anything.
    void Close();
    bool IsClosed() const { return isClosed_.load(); }

    // Reads until the connection ends (on the request's thread); closes on a failed read.
    void ReadLoop();
    // Writes queued messages as text frames until the close signal or a failed write; closes.
    void WriteLoop();
    // Thread-free session on an IsAsync socket (make the connection with make_shared): reads
    // as ReadLoop does; when reading ends, closes and runs leave.
    void Start(std::function<void()> leave);

    platform::http::WebSocketConn& WsConn() { return *WsConn_; }
    std::size_t Queued() const;

private:
    void onMessage(const std::string& message);
    void writeNext(Message message);
    void onWritten(const Result<void>& written);

    const std::shared_ptr<platform::http::WebSocketConn> WsConn_;
    const ConnectionOptions options_;
    const bool async_;

    mutable std::mutex queueMu_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::deque<Message> OutChan_;  // guarded by queueMu_
    bool CloseChan_ = false;       // guarded by queueMu_: the close signal
    bool writing_ = false;         // guarded by queueMu_: an asynchronous write is in flight

    std::mutex mutex_;                // guards closing
    std::atomic<bool> isClosed_{false};  // set under mutex_
};

// A new random (version 4) UUID in its 36-character text form.
std::string NewSessionId();

// Runs an accepted session: on an IsAsync socket it starts the session and returns at once;
// otherwise the writer runs on a thread of its own and the reader on the calling thread until
// the connection ends. Once reading ends, the connection is closed and leave runs (the session
// leaves its registry).
void RunSession(const std::shared_ptr<Connection>& conn, const std::function<void()>& leave);

}  // namespace ranvex::ws
