#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
#include "platform/rocketmq/failure_line.h"
#include "platform/rocketmq/remoting_command.h"

namespace ranvex::platform::rocketmq {

using Clock = std::chrono::steady_clock;

// Splits "host:port" ("[v6]:port" too); fails on anything else, an empty text included.
struct HostPort {
    std::string host;
    uint16_t port = 0;
};
Result<HostPort> ParseHostPort(const std::string& addr);

using InvokeCallback = std::function<void(Result<RemotingCommand>)>;

struct RemotingOptions {
    std::chrono::milliseconds connectTimeout{3000};
    // A frame begun must be whole within this.
    std::chrono::milliseconds frameTimeout{3000};
    // A connection whose peer leaves bytes written to it unacknowledged and takes none of them
    // for this long is given up: the peer's host or the path is gone, or its window stays shut.
    std::chrono::milliseconds silenceTimeout{3000};
    // A connection on which requests have waited this long in all without a byte coming is
    // given up, although its peer takes every byte: a program stopped for good behind a live
    // kernel or a proxy. Far longer than a peer's pause, since what the peer still holds is
    // lost, or stored after what the next connection carries, when it is given up.
    std::chrono::milliseconds noAnswerTimeout{60000};
    // The opaque of the first request; later ones count up to INT32_MAX, then start again
    // at 1. 0 is never used: it would read as "no answer awaited".
    int32_t firstOpaque = 1;
};

// Connections to name servers and brokers, one per address, shared by all
// callers. Requests are matched to answers by opaque, so any number may await
// their answers on one connection; each ends by its own deadline at the latest,
// so a silent peer delays nobody else.
// A connection is given up (reset, so that what it still holds unsent is not delivered after
// what a new one carries), and the next request opens a fresh one, only when it is dead: bytes
// written to it wait unacknowledged and the peer takes none of them for silenceTimeout; a frame
// stays incomplete for frameTimeout; or requests have waited on it noAnswerTimeout in all
// without a byte coming (idle time not counted). A peer that is slow or paused while its
// kernel takes every byte keeps its connection: the requests on it end by their own
// time-outs, and what is written next goes behind them, in order. One request's time-out
// closes nothing: a connection that is only slow keeps the requests written on it, whose
// resending could store their messages twice.
// A request that fails after its frame began to be written fails with Unanswered: the peer
// may have it. One that fails before fails with the reason alone: the peer never saw it.
class RemotingClient {
public:
    explicit RemotingClient(RemotingOptions options = {});
    ~RemotingClient();
    RemotingClient(const RemotingClient&) = delete;
    RemotingClient& operator=(const RemotingClient&) = delete;

    // Waits for the answer; never call it on a callback of InvokeAsync.
    Result<RemotingCommand> Invoke(const std::string& addr, RemotingCommand req, Clock::time_point deadline);
    // Returns at once; done runs once, with the answer or the failure, by the
    // deadline: on the I/O thread, or at once on the calling thread when the
    // client is closed or aborted, or on the thread that closes or aborts it.
    // done must not block; it may invoke again.
    void InvokeAsync(const std::string& addr, RemotingCommand req, Clock::time_point deadline, InvokeCallback done);
    // Queues the request with the oneway flag; no answer is awaited.
    Result<void> InvokeOneway(const std::string& addr, RemotingCommand req);
    // Runs done once on the I/O thread when `at` has come, or sooner, on the thread that
    // closes or aborts the client (at once when it is already closed or aborted).
    void RunAt(Clock::time_point at, std::function<void()> done);

    // The local IPv4 address of the last connection opened, host order; 0 before any.
    uint32_t LocalIPv4() const { return localIPv4_.load(); }

    // Ends every request still awaiting an answer with this error.
    void FailPending(const Error& err);

    // Aborted or closed: what fails from now on was cut short by the owner.
    bool Stopped() const { return aborted_.load() || closed_.load(); }

    // From now on requests awaiting an answer fail at once with this error
    // (oneway requests still go out); those already waiting fail too.
    void Abort(const Error& err);

    // Idempotent: lets queued writes go out for a short while (not with drain false),
    // closes every connection, stops the I/O thread and fails what is still pending.
    void Close(bool drain = true);

private:
    struct Connection;
    using Deadlines = std::multimap<Clock::time_point, int>;  // deadline -> opaque
    struct Pending {
        InvokeCallback done;
        uint64_t connId = 0;  // the connection it was queued on; 0 before that
        int code = 0;
        bool written = false;  // its frame began to be written
        std::string addr;
        Deadlines::iterator due;
    };

    void post(const std::string& addr, std::shared_ptr<std::string> frame, int opaque, Clock::time_point deadline);
    InvokeCallback takePending(std::unordered_map<int, Pending>::iterator it);  // pendingMu_ held
    // The error a request ends with: err, or Unanswered when its frame began to be written.
    static Error failureOf(const Pending& p, const Error& err);
    void armSweep(Clock::time_point at);
    void sweep();
    // The time requests have waited on c since its last byte; its wait starts and ends.
    Clock::duration unanswered(const Connection& c, Clock::time_point now) const;
    void beginWait(const std::shared_ptr<Connection>& c);
    void endWait(Connection& c, Clock::time_point now);
    // Looks at c every quarter of the shorter limit while requests wait on it or bytes written
    // to it were seen stalled.
    void watch(const std::shared_ptr<Connection>& c);
    // Gives c up when it is dead (see the class); true when so.
    bool giveUpIfDead(const std::shared_ptr<Connection>& c, Clock::time_point now);
    void heard(Connection& c, Clock::time_point now);  // a byte came
    // Notes whether bytes written to c wait unacknowledged with none taken since the last look.
    static void look(Connection& c, Clock::time_point now);
    // Takes the whole frames read so far; false when the connection failed meanwhile.
    bool takeFrames(const std::shared_ptr<Connection>& c);
    std::shared_ptr<Connection> connectionFor(const std::string& addr);
    void startConnect(const std::shared_ptr<Connection>& c);
    void startWrite(const std::shared_ptr<Connection>& c);
    void startRead(const std::shared_ptr<Connection>& c);
    void dispatch(const std::shared_ptr<Connection>& c, RemotingCommand cmd);
    void fail(const std::shared_ptr<Connection>& c, const Error& err);
    // The connection id the request was queued on; 0 when it was not pending any more.
    uint64_t complete(int opaque, Result<RemotingCommand> r);
    void closeConnections();
    Error abortError();
    // Marks the request's frame as being written; false when it is not pending any more.
    bool beginWriting(int opaque);
    int nextOpaque();

    const RemotingOptions opts_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
    std::atomic<bool> closed_{false};
    bool drain_ = true;  // set before closed_: Close lets queued writes out
    std::atomic<bool> aborted_{false};
    std::mutex abortMu_;
    Error abortError_;  // guarded by abortMu_, set once before aborted_
    std::once_flag closeOnce_;
    std::atomic<int32_t> nextOpaque_;
    std::atomic<uint32_t> localIPv4_{0};

    // Touched only on the I/O thread.
    std::map<std::string, std::shared_ptr<Connection>> conns_;
    uint64_t nextConnId_ = 1;
    std::shared_ptr<boost::asio::steady_timer> drainTimer_;
    boost::asio::steady_timer sweepTimer_;               // fails requests past their deadline
    Clock::time_point sweepAt_ = Clock::time_point::max();  // when sweepTimer_ fires; max when idle

    // Refused and broken connections: the first line of a spell, then one per interval with the count.
    FailureLine connectionFailures_;

    std::mutex pendingMu_;
    std::unordered_map<int, Pending> pending_;  // guarded by pendingMu_
    Deadlines deadlines_;                       // guarded by pendingMu_: one entry per pending request
};

}  // namespace ranvex::platform::rocketmq
