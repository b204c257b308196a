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
    // A message is queued even when nothing is in flight, so that the writer alone takes
    // from the queue and the order of sends is kept.
    if (!OutChan_.Put(std::move(message), std::chrono::steady_clock::now() + options_.QueueDeadline)) {
        // Closed, or the client's queue stayed full: it is not keeping up.
        Close();
        return false;
    }
    startWrite();
    return true;
}

void Connection::startWrite() {
    Message next;
    {
        std::lock_guard lock(writerMu_);
        if (!writerStarted_ || writing_) return;
        auto taken = OutChan_.TryTake();
        if (!taken) return;
        writing_ = true;
        next = std::move(*taken);
    }
    writeNext(std::move(next));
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
        // Taking and clearing writing_ are one step under writerMu_, so a message queued
        // meanwhile is either taken here or by its sender's startWrite.
        std::lock_guard lock(writerMu_);
        auto taken = OutChan_.TryTake();
        if (!taken) {
            writing_ = false;
            return;
        }
        next = std::move(*taken);
    }
    writeNext(std::move(next));
}

void Connection::Close() {
    if (isClosed_.load()) return;
    std::lock_guard lock(mutex_);
    if (isClosed_.load()) return;
    WsConn_->Close();
    OutChan_.Close();
    isClosed_.store(true);
}

std::size_t Connection::Queued() const { return OutChan_.Size(); }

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
    {
        std::lock_guard lock(writerMu_);
        if (writerStarted_) return;
        writerStarted_ = true;
    }
    startWrite();
}

std::string NewSessionId() {
    thread_local boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

void RunSession(const std::shared_ptr<Connection>& conn, const std::function<void()>& leave) {
    conn->WriteLoop();
    conn->ReadLoop(leave);
}

void ServeSession(Result<std::shared_ptr<platform::http::WebSocketConn>> upgraded, const JoinSession& join,
                  const std::function<void(Connection&)>& first) {
    if (!upgraded) {
        core::AppLogger().Error("Failed to upgrade WebSocket connection:", {{"error", upgraded.error().message}});
        return;
    }
    auto conn = std::make_shared<Connection>(*upgraded);
    const std::string id = NewSessionId();
    std::function<void()> leave = join(conn, id);
    conn->WsConn().SetCloseHandler([leave, id](int, std::string) {
        leave();
        core::AppLogger().Info("ws连接" + id + "已断开");
    });
    if (first) first(*conn);
    // A session whose read fails without a close frame leaves as well.
    RunSession(conn, leave);
}

}  // namespace ranvex::ws
