/*
 * Checks that timers and posted work run on a small fixed set of threads, that a timer keeps to
 * its due time, and that replacing, cancelling and stopping take effect. Callbacks run on the
 * service's threads, so they report through atomics or under a mutex while the test polls with
 * WaitFor.
 */
#include "platform/net/io_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include "support/wait_for.h"

namespace {

using namespace ranvex::platform::net;
using namespace std::chrono_literals;

using ranvex::testing::WaitFor;

TEST(IoService, ManyTimersOnFewThreads) {
    IoService service(IoService::Options{2, 2});
    EXPECT_EQ(service.NetworkThreads(), 2u);
    EXPECT_EQ(service.WorkThreads(), 2u);
    constexpr int kTimers = 1000;
    std::vector<std::unique_ptr<Timer>> timers;
    std::atomic<int> fired{0};
    std::mutex mu;
    std::set<std::thread::id> threads;
    auto start = Clock::now();
    // The due times spread over 0 to 49 ms, 20 timers on each, so many fall due together.
    for (int i = 0; i < kTimers; ++i) {
        timers.push_back(std::make_unique<Timer>(service));
        timers.back()->At(start + std::chrono::milliseconds(i % 50), [&] {
            {
                std::lock_guard lock(mu);
                threads.insert(std::this_thread::get_id());
            }
            ++fired;
        });
    }
    ASSERT_TRUE(WaitFor([&] { return fired.load() == kTimers; }));
    // Each callback records its thread before it counts itself, so with the count at 1000 the set
    // is complete.
    std::lock_guard lock(mu);
    EXPECT_LE(threads.size(), 2u);
}

TEST(IoService, TimerNeverFiresEarlyAndCancelOrReplaceDropsTheCallback) {
    IoService service(IoService::Options{2, 1});
    Timer timer(service);
    std::atomic<int> which{0};
    std::atomic<Clock::time_point::rep> at{0};
    auto start = Clock::now();
    timer.At(start + 30ms, [&] { which = 1; });
    timer.At(start + 60ms, [&] {  // replaces the first
        // Stored before which, so once the test sees which set, the time is there to read.
        at = Clock::now().time_since_epoch().count();
        which = 2;
    });
    // Waits for any value, not for 2, so a first callback that still ran at 30 ms would be caught
    // as 1.
    ASSERT_TRUE(WaitFor([&] { return which.load() != 0; }));
    EXPECT_EQ(which.load(), 2);
    EXPECT_GE(Clock::time_point(Clock::duration(at.load())) - start, 60ms);

    std::atomic<bool> cancelled{false};
    timer.After(20ms, [&] { cancelled = true; });
    timer.Cancel();
    std::atomic<bool> other{false};
    Timer probe(service);
    // Due 60 ms after the cancelled callback would have been, so once the probe has fired, that
    // one had its chance to run.
    probe.After(80ms, [&] { other = true; });
    ASSERT_TRUE(WaitFor([&] { return other.load(); }));
    EXPECT_FALSE(cancelled.load());
}

TEST(IoService, PostRunsOnWorkThreadsUntilStopped) {
    IoService service(IoService::Options{1, 2});
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(service.Post([&] { ++ran; }));
    ASSERT_TRUE(WaitFor([&] { return ran.load() == 100; }));
    service.Stop();
    // After Stop a post is turned down by its return value.
    EXPECT_FALSE(service.Post([&] { ++ran; }));
}

}  // namespace
