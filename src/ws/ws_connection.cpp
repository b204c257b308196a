#include "ws/ws_connection.h"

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
    Message first;
    {
        std::unique_lock lock(queueMu_);
        auto room = [&] { return CloseChan_ || OutChan_.size() < kQueueCapacity; };
        bool ready = room() || (options_.QueueDeadline.count() > 0 && notFull_.wait_for(lock, options_.QueueDeadline, room));
        if (CloseChan_) return false;
        if (ready) {
            if (writerStarted_ && !writing_) {
                // Nothing in flight: this message goes out now (the queue is empty then).
                writing_ = true;
                first = std::move(message);
            } else {
                OutChan_.push_back(std::move(message));
            }
        }
    }
    if (first) {
        writeNext(std::move(first));
        return true;
    }
    if (!message) return true;
    // The client's queue stayed full: it is not keeping up.
    Close();
    return false;
}

void Connection::writeNext(Message message) {
    auto self = shared_from_this();
    WsConn_->WriteTextAsync(std::move(message), options_.WriteDeadline,
                            [self](Result<void> written) { self->onWritten(written); });
}

void Connection::onWritten(const Result<void>& written) {
    if (!written) return Close();
    Message next;
    {
        std::lock_guard lock(queueMu_);
        if (CloseChan_ || OutChan_.empty()) {
            writing_ = false;
            return;
        }
        next = std::move(OutChan_.front());
        OutChan_.pop_front();
    }
    notFull_.notify_one();
    writeNext(std::move(next));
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
    notFull_.notify_all();
    isClosed_.store(true);
}

std::size_t Connection::Queued() const {
    std::lock_guard lock(queueMu_);
    return OutChan_.size();
}

void Connection::onMessage(const std::string& message) {
    if (message == "heart_message") return;
    core::AppLogger().Info("ws接收到消息:" + message);
}

void Connection::ReadLoop(std::function<void()> leave) {
    auto self = shared_from_this();
    WsConn_->StartReading([self](std::string message) { self->onMessage(message); },
                          [self, leave = std::move(leave)](Error failure) {
                              core::AppLogger().Error("Failed to read message:", {{"error", failure.message}});
                              self->Close();
                              if (leave) leave();
                          });
}

void Connection::WriteLoop() {
    Message first;
    {
        std::lock_guard lock(queueMu_);
        if (writerStarted_) return;
        writerStarted_ = true;
        if (CloseChan_ || OutChan_.empty()) return;
        writing_ = true;
        first = std::move(OutChan_.front());
        OutChan_.pop_front();
    }
    notFull_.notify_one();
    writeNext(std::move(first));
}

std::string NewSessionId() {
    thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

void RunSession(const std::shared_ptr<Connection>& conn, const std::function<void()>& leave) {
    conn->WriteLoop();
    conn->ReadLoop(leave);
}

}  // namespace ranvex::ws
