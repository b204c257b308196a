#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>

namespace ranvex::platform::stop {

// A one-way stop, for threads that wait on it and for blocking waits on descriptors: once
// fired it stays fired, every wait on it returns at once and its descriptor stays readable,
// so that every poll that includes it returns at once. Fire may come from any thread, any
// number of times.
class StopSignal {
public:
    using Clock = std::chrono::steady_clock;

    StopSignal() = default;
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // True for the call that fired it, false once it had fired.
    bool Fire();
    bool Fired() const { return fired_.load(); }
    // Readable once fired; made on the first call, -1 when the system gave no descriptor
    // (then only Fired and the waits tell).
    int Fd() const;

    // Waits until it has fired.
    void Wait() const;
    // Wait, up to a deadline or for at most `limit`; true when it fired.
    bool WaitUntil(Clock::time_point deadline) const;
    bool WaitFor(Clock::duration limit) const;

private:
    std::atomic<bool> fired_{false};
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;  // notified under mu_ when fired
    mutable int fd_ = -1;                 // guarded by mu_; written once fired
    mutable bool fdMade_ = false;         // guarded by mu_
};

// What PollWith saw.
enum class PollResult { Ready, TimedOut, Stopped, Failed };

// poll(2) of one descriptor together with the signal (when given): Stopped once the signal
// fired, whatever else is ready; Ready with p.revents set; Failed with errno set (EINTR is
// retried with the time left). timeoutMs below 0 waits without limit.
PollResult PollWith(pollfd& p, const StopSignal* stop, int timeoutMs);

// Milliseconds left until the deadline for poll, rounded up so a wait never ends early; 0
// once it has passed.
inline int PollMillisLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    return static_cast<int>(std::min<long long>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
}

}  // namespace ranvex::platform::stop
