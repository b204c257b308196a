#pragma once

#include <atomic>
#include <poll.h>

namespace ranvex::platform::stop {

// A one-way stop that blocking waits on descriptors can watch: once fired, its descriptor
// stays readable, so every poll that includes it returns at once. Fire may come from any
// thread, any number of times.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void Fire();
    bool Fired() const { return fired_.load(); }
    // Readable once fired; -1 when the system gave no descriptor (then only Fired tells).
    int Fd() const { return fd_; }

private:
    std::atomic<bool> fired_{false};
    int fd_ = -1;
};

// What PollWith saw.
enum class PollResult { Ready, TimedOut, Stopped, Failed };

// poll(2) of one descriptor together with the signal (when given): Stopped once the signal
// fired, whatever else is ready; Ready with p.revents set; Failed with errno set (EINTR is
// retried with the time left). timeoutMs below 0 waits without limit.
PollResult PollWith(pollfd& p, const StopSignal* stop, int timeoutMs);

}  // namespace ranvex::platform::stop
