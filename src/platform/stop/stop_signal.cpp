#include "platform/stop/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace ranvex::platform::stop {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
    if (fd_ >= 0) ::close(fd_);
}

void StopSignal::Fire() {
    if (fired_.exchange(true)) return;
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    // The counter is never read back, so the descriptor stays readable.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

PollResult PollWith(pollfd& p, const StopSignal* stop, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    pollfd set[2] = {p, {stop != nullptr ? stop->Fd() : -1, POLLIN, 0}};
    const nfds_t count = stop != nullptr && stop->Fd() >= 0 ? 2 : 1;
    int wait = timeoutMs;
    while (true) {
        if (stop != nullptr && stop->Fired()) return PollResult::Stopped;
        set[0].revents = 0;
        set[1].revents = 0;
        const int rc = ::poll(set, count, wait);
        if (rc < 0 && errno == EINTR) {
            if (timeoutMs >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
                wait = left > 0 ? static_cast<int>(left) : 0;
            }
            continue;
        }
        if (rc < 0) return PollResult::Failed;
        if (stop != nullptr && stop->Fired()) return PollResult::Stopped;
        if (rc == 0) return PollResult::TimedOut;
        if (set[0].revents == 0) continue;  // only the signal's descriptor, yet not fired: cannot be
        p.revents = set[0].revents;
        return PollResult::Ready;
    }
}

}  // namespace ranvex::platform::stop
