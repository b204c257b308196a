#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace ranvex::platform::net {

using Clock = std::chrono::steady_clock;

// A fixed set of threads for sockets and timers, plus a fixed set of threads for short work
// that may block (a push waiting on a queue send), so neither grows with the number of
// devices or clients. Handlers on the network threads never block.
class IoService {
public:
    struct Options {
        std::size_t NetworkThreads = 0;  // 0: 2 to 4 by the number of cores
        std::size_t WorkThreads = 8;
    };
    IoService();
    explicit IoService(Options options);
    ~IoService();  // Stop
    IoService(const IoService&) = delete;
    IoService& operator=(const IoService&) = delete;

    // The process-wide service, started on first use; never destroyed before exit.
    static IoService& Shared();

    boost::asio::io_context& Context();
    // Runs fn on a work thread; false once stopped.
    bool Post(std::function<void()> fn);
    // Ends every thread; pending handlers are dropped. Never call from one of its threads.
    void Stop();

    std::size_t NetworkThreads() const;
    std::size_t WorkThreads() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// A one-shot timer on a service. Its callbacks run one at a time on a network thread (hand
// long work to IoService::Post). Safe to use from any thread.
class Timer {
public:
    explicit Timer(IoService& service = IoService::Shared());
    ~Timer();  // Cancel
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Runs fn once at `when`, replacing (and dropping) a pending one.
    void At(Clock::time_point when, std::function<void()> fn);
    void After(Clock::duration delay, std::function<void()> fn) { At(Clock::now() + delay, std::move(fn)); }
    // Drops the pending callback; a callback already running finishes.
    void Cancel();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ranvex::platform::net
