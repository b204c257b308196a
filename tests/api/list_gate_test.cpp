// The list gate: never more passes inside than slots, and the waiting ones enter in the
// order they asked.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/list_gate.h"
#include "support/wait_for.h"

namespace ranvex::api {
namespace {

using namespace std::chrono_literals;

// Waits spin (yield) rather than sleep: the gate's waiters are watched closely.
using ranvex::testing::WaitFor;

TEST(ListGate, BoundedAndFirstComeFirstServed) {
    ListGate gate(2);
    std::mutex mu;
    std::condition_variable cv;
    int released = 0;              // guarded by mu: passes the test lets end
    std::vector<int> order;        // guarded by mu: callers in the order they entered
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i) {
        callers.emplace_back([&, i] {
            ListGate::Pass pass(gate);
            int now = ++inside;
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            std::unique_lock lock(mu);
            order.push_back(i);
            cv.wait(lock, [&] { return released > 0; });
            --released;
            --inside;
        });
        // The next caller asks only once this one has entered or is queued.
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard lock(mu);
            return static_cast<int>(order.size()) + static_cast<int>(gate.Waiting()) == i + 1;
        }, 10s, 0ms));
    }
    EXPECT_EQ(gate.Waiting(), 4u);
    // One pass ends at a time, so exactly one waiting caller enters after each.
    for (int i = 0; i < 6; ++i) {
        {
            std::lock_guard lock(mu);
            ++released;
        }
        cv.notify_all();
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard lock(mu);
            return static_cast<int>(order.size()) == std::min(6, i + 3);
        }, 10s, 0ms));
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(most.load(), 2);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(gate.Waiting(), 0u);
}

}  // namespace
}  // namespace ranvex::api
