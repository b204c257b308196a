#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace ranvex::platform::service {

// Receives the interrupt and terminate signals of the process; a hang-up is delivered
// as the terminate signal. Every live
// subscription sees every signal; a subscription whose queue is full misses it.
class SignalSubscription {
public:
    explicit SignalSubscription(size_t capacity) : capacity_(capacity) {}

    // Blocks until a signal arrives; returns its number (SIGINT or SIGTERM).
    int Wait();
    // As Wait, giving up after the time-out.
    std::optional<int> WaitFor(std::chrono::milliseconds timeout);

    void Deliver(int signo);

private:
    const size_t capacity_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<int> queue_;  // guarded by mu_
};

// Routes SIGINT, SIGTERM and SIGHUP (as SIGTERM) to a new subscription holding at most `capacity`
// signals. The subscription ends when the returned pointer is released.
std::shared_ptr<SignalSubscription> NotifySignals(size_t capacity = 1);

// The conventional name of the signal: "interrupt", "terminated".
const char* SignalName(int signo);

}  // namespace ranvex::platform::service
