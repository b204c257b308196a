#pragma once

#include <condition_variable>
#include <mutex>

namespace ranvex::protocol::base {

// Counts outstanding work; Wait returns once every Add has its Done.
class WaitGroup {
public:
    void Add(int n = 1) {
        std::lock_guard lock(mu_);
        count_ += n;
    }
    void Done() {
        std::lock_guard lock(mu_);
        if (--count_ <= 0) cv_.notify_all();
    }
    // Whether some Add has no Done yet.
    bool Pending() {
        std::lock_guard lock(mu_);
        return count_ > 0;
    }
    void Wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return count_ <= 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;  // guarded by mu_
};

}  // namespace ranvex::protocol::base
