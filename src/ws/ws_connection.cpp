#include "ws/ws_connection.h"

#include <thread>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/logger.h"

namespace ranvex::ws {

namespace {

std::mutex& optionsMu() {
    static std::mutex mu;
    return mu;
}
ConnectionOptions& optionsSlot() {
    static ConnectionOptions o;  // guarded by optionsMu()
    return o;
}

}  // namespace

void SetConnectionOptions(ConnectionOptions options) {
    std::lock_guard lock(optionsMu());
    optionsSlot() = options;
}

ConnectionOptions CurrentConnectionOptions() {
    std::lock_guard lock(optionsMu());
    return optionsSlot();
}

Connection::Connection(std::shared_ptr<platform::http::WebSocketConn> conn, ConnectionOptions options)
    : WsConn_(std::move(conn)), options_(options) {}

Connection::~Connection() { Close(); }

bool Connection::Send(Message message) {
    {
        std::unique_lock lock(queueMu_);
        bool ready = notFull_.wait_for(lock, options_.QueueDeadline,
                                       [&] { return CloseChan_ || OutChan_.size() < kQueueCapacity; });
        if (CloseChan_) return false;
        if (ready) {
            OutChan_.push_back(std::move(message));
            notEmpty_.notify_one();
            return true;
        }
    }
    // The client has not taken a message for the whole deadline.
    Close();
    return false;
}

void Connection::Close() {
    if (isClosed_.load()) return;
    std::lock_guard lock(mutex_);
    if (isClosed_.load()) return;
    WsConn_->Close();
    std::deque<Message> dropped;
    {
        std::lock_guard q(queueMu_);
        CloseChan_ = true;
        dropped.swap(OutChan_);
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
    isClosed_.store(true);
}

std::size_t Connection::Queued() const {
    std::lock_guard lock(queueMu_);
    return OutChan_.size();
}

void Connection::ReadLoop() {
    auto& log = core::AppLogger();
    while (!isClosed_.load()) {
        auto message = WsConn_->Read();
        if (!message) {
            log.Error("Failed to read message:", {{"error", message.error().message}});
            Close();
            return;
        }
        if (*message == "heart_message") continue;
        log.Info("ws接收到消息:" + *message);
    }
}

void Connection::WriteLoop() {
    for (;;) {
        Message next;
        {
            std::unique_lock lock(queueMu_);
            notEmpty_.wait(lock, [&] { return CloseChan_ || !OutChan_.empty(); });
            if (CloseChan_) break;
            next = std::move(OutChan_.front());
            OutChan_.pop_front();
        }
        notFull_.notify_one();
        if (!WsConn_->WriteText(*next, options_.WriteDeadline)) break;
    }
    Close();
}

std::string NewSessionId() {
    thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

void RunSession(const std::shared_ptr<Connection>& conn, const std::function<void()>& leave) {
    std::thread writer([conn] { conn->WriteLoop(); });
    conn->ReadLoop();
    conn->Close();
    if (leave) leave();
    writer.join();
}

}  // namespace ranvex::ws
