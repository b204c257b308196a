// The work a polling loop hands off: run in order, one item at a time, off the loop's thread.
#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "global/worker_pool.h"
#include "protocol/modbus/deferred_work.h"
#include "service/test_support.h"

namespace ranvex::protocol::modbus {
namespace {

using namespace std::chrono;

struct ScopedPool {
    explicit ScopedPool(std::size_t cap) { global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(cap)); }
    ~ScopedPool() { global::SetWorkerPool(nullptr); }
};

// Items run on a pool thread in the order added and never two at once; work added while
// the queue drains is taken by the same run; Wait returns once all of it has run.
TEST(DeferredWorkTest, RunsInOrderOneAtATimeOffTheCaller) {
    ScopedPool pool(8);
    DeferredWork work;
    const auto caller = std::this_thread::get_id();
    std::mutex mu;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false}, onCaller{false};
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    const auto item = [&](int n) {
        return [&, n] {
            if (inside.fetch_add(1) != 0) overlapped = true;
            if (std::this_thread::get_id() == caller) onCaller = true;
            if (n == 0) opened.wait();
            std::this_thread::sleep_for(microseconds(200));
            {
                std::lock_guard lock(mu);
                order.push_back(n);
            }
            inside.fetch_sub(1);
        };
    };
    work.Add(item(0));
    work.Start();
    for (int n = 1; n < 20; ++n) {
        work.Add(item(n));
        work.Start();  // already running: only queued
    }
    gate.set_value();
    work.Wait();
    std::vector<int> want(20);
    for (int n = 0; n < 20; ++n) want[n] = n;
    EXPECT_EQ(order, want);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(onCaller);
}

// Start leaves a queue shorter than asked for alone; Wait starts it whatever its length.
// Without a pool the work runs on the caller, at Start.
TEST(DeferredWorkTest, BatchThresholdAndRunningWithoutAPool) {
    {
        ScopedPool pool(8);
        DeferredWork work;
        std::atomic<int> ran{0};
        for (int n = 0; n < 2; ++n) work.Add([&] { ++ran; });
        work.Start(3);
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(ran.load(), 0);
        work.Add([&] { ++ran; });
        work.Start(3);
        work.Wait();
        EXPECT_EQ(ran.load(), 3);
        work.Add([&] { ++ran; });
        work.Wait();
        EXPECT_EQ(ran.load(), 4);
    }
    DeferredWork work;
    std::thread::id where;
    work.Add([&] { where = std::this_thread::get_id(); });
    work.Start();
    EXPECT_EQ(where, std::this_thread::get_id());
}

// Run drains the queue on the caller; while a hand-off is under way it leaves the queue to
// that drain, which keeps the order.
TEST(DeferredWorkTest, RunOnTheCallerUnlessAHandOffIsUnderWay) {
    ScopedPool pool(8);
    DeferredWork work;
    const auto caller = std::this_thread::get_id();
    std::vector<std::thread::id> where;
    std::vector<int> order;
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    const auto item = [&](int n) {
        return [&, n] {
            if (n == 0) opened.wait();
            where.push_back(std::this_thread::get_id());
            order.push_back(n);
        };
    };
    work.Add(item(0));
    work.Start();
    work.Add(item(1));
    work.Run();  // the hand-off holds the queue: returns at once
    gate.set_value();
    work.Wait();
    work.Add(item(2));
    work.Run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(where.size(), 3u);
    EXPECT_NE(where[0], caller);
    EXPECT_EQ(where[1], where[0]);
    EXPECT_EQ(where[2], caller);
}

// A throwing item is logged and does not stop the queue; the destructor waits for the
// work under way and runs what is still queued.
TEST(DeferredWorkTest, ThrowingItemAndDestructionWhileRunning) {
    ranvex::testing::ScopedLogCapture log;
    ScopedPool pool(8);
    std::atomic<int> ran{0};
    {
        DeferredWork work;
        work.Add([] { throw std::runtime_error("bad item"); });
        work.Add([&] {
            std::this_thread::sleep_for(milliseconds(50));
            ++ran;
        });
        work.Start();
        work.Add([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 2);
    EXPECT_TRUE(log.cap->Has("deferred work failed: bad item")) << log.cap->All();
}

}  // namespace
}  // namespace ranvex::protocol::modbus
