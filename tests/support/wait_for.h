#pragma once
// Waiting for a condition in tests: poll it until it holds or a deadline passes, never a
// fixed sleep followed by an assert.

#include <chrono>
#include <functional>
#include <thread>

namespace ranvex::testing {

// Polls pred every step (a step of 0 yields instead) until it holds; false once limit has
// passed without it.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20),
                    std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        if (step.count() > 0) {
            std::this_thread::sleep_for(step);
        } else {
            std::this_thread::yield();
        }
    }
}

}  // namespace ranvex::testing
