#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/error/error.h"
#include "platform/rocketmq/remoting_command.h"

namespace ranvex::platform::rocketmq {

using Clock = std::chrono::steady_clock;

// Splits "host:port" ("[v6]:port" too); fails on anything else, an empty text included.
struct HostPort {
    std::string host;
    uint16_t port = 0;
};
Result<HostPort> ParseHostPort(const std::string& addr);

// Connections to name servers and brokers, one per address, shared by all
// callers. Requests are matched to answers by opaque; every caller waits only
// until its own deadline, so a silent peer delays nobody else.
class RemotingClient {
public:
    explicit RemotingClient(std::chrono::milliseconds connectTimeout = std::chrono::seconds(3));
    ~RemotingClient();
    RemotingClient(const RemotingClient&) = delete;
    RemotingClient& operator=(const RemotingClient&) = delete;

    Result<RemotingCommand> Invoke(const std::string& addr, RemotingCommand req, Clock::time_point deadline);
    // Queues the request with the oneway flag; no answer is awaited.
    Result<void> InvokeOneway(const std::string& addr, RemotingCommand req);

    // Ends every request still awaiting an answer with this error.
    void FailPending(const Error& err);

    // From now on requests awaiting an answer fail at once with this error
    // (oneway requests still go out); those already waiting fail too.
    void Abort(const Error& err);

    // Idempotent: lets queued writes go out for a short while, closes every
    // connection, stops the I/O thread and fails what is still pending.
    void Close();

private:
    struct Connection;
    struct Pending {
        std::promise<Result<RemotingCommand>> promise;
        uint64_t connId = 0;
    };

    void post(const std::string& addr, std::shared_ptr<std::string> frame, int opaque);
    std::shared_ptr<Connection> connectionFor(const std::string& addr);
    void startConnect(const std::shared_ptr<Connection>& c);
    void startWrite(const std::shared_ptr<Connection>& c);
    void startRead(const std::shared_ptr<Connection>& c);
    void dispatch(const std::shared_ptr<Connection>& c, RemotingCommand cmd);
    void fail(const std::shared_ptr<Connection>& c, const Error& err);
    void complete(int opaque, Result<RemotingCommand> r);
    void closeConnections();
    Error abortError();
    bool isPending(int opaque);

    const std::chrono::milliseconds connectTimeout_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> aborted_{false};
    std::mutex abortMu_;
    Error abortError_;  // guarded by abortMu_, set once before aborted_
    std::once_flag closeOnce_;
    std::atomic<int> nextOpaque_{1};

    // Touched only on the I/O thread.
    std::map<std::string, std::shared_ptr<Connection>> conns_;
    uint64_t nextConnId_ = 1;
    std::shared_ptr<boost::asio::steady_timer> drainTimer_;

    std::mutex pendingMu_;
    std::unordered_map<int, Pending> pending_;  // guarded by pendingMu_
};

}  // namespace ranvex::platform::rocketmq
