#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http/http.h"
#include "platform/queue/bounded_queue.h"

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
// close that runs once. The session needs no thread of its own: reads arrive on the network
// strand, and once the writer has started the queue is written by one write in flight at a
// time, started by Send and continued by each write's completion. Until then messages wait
// in the queue.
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

    // The connection must be made with make_shared for the two below.
    // Starts reading, and returns at once; on a failed read closes and runs leave.
    void ReadLoop(std::function<void()> leave);
    // Starts writing the queued messages as text frames, and returns at once; later ones go
    // out as they are sent, until the close signal or a failed write, which closes.
    void WriteLoop();

    platform::http::WebSocketConn& WsConn() { return *WsConn_; }
    std::size_t Queued() const;

private:
    void onMessage(const std::string& message);
    // Starts a write of the oldest queued message when the writer runs and none is in flight.
    void startWrite();
    void writeNext(Message message);
    void onWritten(const Result<void>& written);

    const std::shared_ptr<platform::http::WebSocketConn> WsConn_;
    const ConnectionOptions options_;

    // Closing it is the close signal; it drops what is queued.
    platform::queue::BoundedQueue<Message> OutChan_{{.Capacity = kQueueCapacity}};
    std::mutex writerMu_;
    bool writerStarted_ = false;  // guarded by writerMu_
    bool writing_ = false;        // guarded by writerMu_: a write is in flight

    std::mutex mutex_;                // guards closing
    std::atomic<bool> isClosed_{false};  // set under mutex_
};

// A new random (version 4) UUID in its 36-character text form.
std::string NewSessionId();

// Runs an accepted session: starts its writer and its reader and returns at once. Once
// reading ends, the connection is closed and leave runs (the session leaves its registry).
void RunSession(const std::shared_ptr<Connection>& conn, const std::function<void()>& leave);

// A session's entry in its registry: join adds it and gives what takes it out again.
using JoinSession = std::function<std::function<void()>(const std::shared_ptr<Connection>& conn, const std::string& id)>;

// Serves one upgraded client of a live channel: a failed upgrade is logged; else the session
// joins, first (when set) sends what a client gets on connection, and the session runs. It
// leaves on a close frame ("ws连接<id>已断开") or when its read fails.
void ServeSession(Result<std::shared_ptr<platform::http::WebSocketConn>> upgraded, const JoinSession& join,
                  const std::function<void(Connection&)>& first = {});

}  // namespace ranvex::ws
