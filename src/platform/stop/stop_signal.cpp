/*
 * Lets one thread tell others to stop, whether they wait on the condition variable or in poll.
 * Fire sets a flag that is not reset here, makes the eventfd readable if it exists, and wakes the
 * waiters; PollWith watches that descriptor next to the caller's own.
 */
#include "platform/stop/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace ranvex::platform::stop {

namespace {

void makeReadable(int fd) {
    const std::uint64_t one = 1;
    // The counter is never read back, so the descriptor stays readable.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

}  // namespace

StopSignal::~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
}

bool StopSignal::Fire() {
    {
        // Holding mu_ here keeps a waiter from missing the wake-up between its test and its sleep,
        // and keeps Fd from making the descriptor halfway through.
        std::lock_guard lock(mu_);
        if (fired_.exchange(true)) return false;
        if (fd_ >= 0) makeReadable(fd_);
    }
    cv_.notify_all();
    return true;
}

int StopSignal::Fd() const {
    std::lock_guard lock(mu_);
    if (!fdMade_) {
        // Most signals are only waited on: the descriptor is made for the first poll.
        fdMade_ = true;
        fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // A signal fired before the descriptor existed is made up for here, so a late poll still
        // wakes at once.
        if (fd_ >= 0 && fired_.load()) makeReadable(fd_);
    }
    return fd_;
}

void StopSignal::Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_.load(); });
}

bool StopSignal::WaitUntil(Clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return fired_.load(); });
}

bool StopSignal::WaitFor(Clock::duration limit) const {
    if (Fired()) return true;
    const auto now = Clock::now();
    // now + limit would overflow for a huge limit such as duration::max(), so that case waits
    // without a deadline.
    if (limit > Clock::time_point::max() - now) {
        Wait();
        return true;
    }
    return WaitUntil(now + limit);
}

// A negative timeoutMs waits without limit. p.revents is written only for Ready.
PollResult PollWith(pollfd& p, const StopSignal* stop, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    const int stopFd = stop != nullptr ? stop->Fd() : -1;
    pollfd set[2] = {p, {stopFd, POLLIN, 0}};
    const nfds_t count = stopFd >= 0 ? 2 : 1;
    int wait = timeoutMs;
    while (true) {
        if (stop != nullptr && stop->Fired()) return PollResult::Stopped;
        set[0].revents = 0;
        set[1].revents = 0;
        const int rc = ::poll(set, count, wait);
        if (rc < 0 && errno == EINTR) {
            if (timeoutMs >= 0) {
                // An interrupted poll resumes with the time left: 300 ms into a 1000 ms wait,
                // about 700 remain.
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                wait = left > 0 ? static_cast<int>(left) : 0;
            }
            continue;
        }
        if (rc < 0) return PollResult::Failed;
        // Tested before the result is used, so a stop wins over data that arrived together with
        // it.
        if (stop != nullptr && stop->Fired()) return PollResult::Stopped;
        if (rc == 0) return PollResult::TimedOut;
        if (set[0].revents == 0) continue;  // only the signal's descriptor, yet not fired: cannot be
        p.revents = set[0].revents;
        return PollResult::Ready;
    }
}

}  // namespace ranvex::platform::stop
