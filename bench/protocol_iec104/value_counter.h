#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace ranvex::bench {

// Counts the point values that the change pushes carry (the members of a body whose first
// code is a point "p<n>"; the cycle-end pushes hold "__TIME__" first) and wakes the waiter
// once the wanted number has arrived. One pass over a body and no polling thread, so the
// counting costs the measured process next to nothing.
class ValueCounter {
public:
    void Reset(long want) {
        std::lock_guard lock(mu_);
        want_ = want;
        values_ = 0;
    }
    void Count(const std::string& body) {
        if (body.compare(0, 3, "{\"p") != 0) return;
        const long n = static_cast<long>(std::count(body.begin(), body.end(), ':'));
        const long now = values_.fetch_add(n) + n;
        if (now >= want_.load() && now - n < want_.load()) {
            std::lock_guard lock(mu_);
            cv_.notify_all();
        }
    }
    // Waits until the wanted number has arrived or the time-out has passed.
    bool Wait(std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return values_.load() >= want_.load(); });
    }
    long Values() const { return values_.load(); }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::atomic<long> want_{0};
    std::atomic<long> values_{0};
};

}  // namespace ranvex::bench
