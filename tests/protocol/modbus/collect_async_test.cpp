// The asynchronous collection of a Modbus device: its decodings held for one task, or left to
// the polling loop's deferred work, settle after the requests have returned.
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "global/worker_pool.h"
#include "protocol/base/base_device.h"
#include "protocol/base/testing/collect_fixture.h"
#include "protocol/base/testing/fake_device.h"
#include "protocol/base/testing/fake_stores.h"
#include "protocol/modbus/collect_async.h"
#include "service/test_support.h"

namespace ranvex::protocol::modbus {
namespace {

using namespace std::chrono;
using base::CollectEnd;
using base::Collection;
using base::Device;
using base::Point;
using base::WaitGroup;
using base::testing::FakeStores;
using base::testing::MakeDevice;
using base::testing::MakePoint;

class PlainDevice : public base::BaseDevice {
public:
    using BaseDevice::BaseDevice;
    ~PlainDevice() override { StopPushAndWait(); }
};

using CollectTest = base::testing::CollectFixture<PlainDevice>;

// The asynchronous collection returns once its requests are made; the decoding, the settling
// and the cycle-end push follow on the pool, in that order, and only then are the flag and
// the cycle's wait group released. A failing step is settled as the synchronous one is.
TEST_F(CollectTest, AsyncCollectionSettlesAfterItsDecodesOnThePool) {
    global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(8));
    auto d = make(MakeDevice(), {MakePoint("p1")});
    std::promise<void> release;
    auto released = release.get_future().share();
    WaitGroup wait;
    wait.Add();
    const bool completed = CollectCycleAsync(*d, wait, [&](Collection& cycle) {
        cycle.Answered([&, released] {
            released.wait();
            base::testing::DecodeValue(*d, "p1", "7");
        });
        cycle.Answered([] {});
        return CollectEnd::Settle;
    });
    EXPECT_TRUE(completed);
    EXPECT_TRUE(d->CollectDataFlag.load());  // still collecting: a decode is held
    EXPECT_FALSE(d->GetData("__TIME__").has_value());
    release.set_value();
    auto waited = std::async(std::launch::async, [&] { wait.Wait(); });
    ASSERT_EQ(waited.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_FALSE(d->CollectDataFlag.load());
    EXPECT_EQ(d->GetData("__STATE__").value_or(""), "1");
    expectChangeThenSettled();

    // Every request failed: settled at once, offline counted; a throwing step is logged and
    // leaves no settling, as in the synchronous collection.
    struct Case {
        std::string name;
        bool throws;
        bool wantCompleted;
        bool wantTime;
    };
    for (const Case& c : {Case{"all failed", false, true, true}, Case{"step throws", true, false, false}}) {
        SCOPED_TRACE(c.name);
        auto e = make(MakeDevice(), {MakePoint("p1")});
        WaitGroup w;
        w.Add();
        bool decoded = false;
        const bool done = CollectCycleAsync(*e, w, [&](Collection& cycle) {
            cycle.Answered([&] { decoded = true; });
            cycle.Failed();
            if (c.throws) throw std::runtime_error("boom");
            return CollectEnd::Offline;
        });
        auto ended = std::async(std::launch::async, [&] { w.Wait(); });
        ASSERT_EQ(ended.wait_for(seconds(10)), std::future_status::ready);
        EXPECT_EQ(done, c.wantCompleted);
        EXPECT_TRUE(decoded);  // an answer taken before the failure is decoded either way
        EXPECT_FALSE(e->CollectDataFlag.load());
        EXPECT_EQ(e->GetData("__TIME__").has_value(), c.wantTime);
        if (c.throws) EXPECT_TRUE(log.cap->Has("读取设备数据发生异常boom")) << log.cap->All();
    }

    // The answers are decoded in the order they came, and one that throws is logged without
    // keeping the next from its decoding.
    {
        auto e = make(MakeDevice(), {MakePoint("p1")});
        WaitGroup w;
        w.Add();
        std::vector<int> order;
        CollectCycleAsync(*e, w, [&](Collection& cycle) {
            cycle.Answered([&] { order.push_back(1); });
            cycle.Answered([&]() -> void { throw std::runtime_error("bad answer"); });
            cycle.Answered([&] { order.push_back(3); });
            return CollectEnd::Settle;
        });
        auto ended = std::async(std::launch::async, [&] { w.Wait(); });
        ASSERT_EQ(ended.wait_for(seconds(10)), std::future_status::ready);
        EXPECT_EQ(order, (std::vector<int>{1, 3}));
        EXPECT_TRUE(log.cap->Has("处理设备(code=dev1)的数据发生异常:bad answer")) << log.cap->All();
    }
    sent.Take();
    global::SetWorkerPool(nullptr);
}

// Handed to the loop's deferred work, a collection's decodings and its settling wait until
// the loop starts that work, then run in order on the pool; the flag and the wait group are
// released last.
TEST_F(CollectTest, DeferredCollectionSettlesWhenTheLoopStartsItsWork) {
    global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(8));
    {
        auto d = make(MakeDevice(), {MakePoint("p1")});
        DeferredWork deferred;
        WaitGroup wait;
        wait.Add();
        const auto loop = std::this_thread::get_id();
        std::atomic<bool> onLoop{false};
        const bool completed = CollectCycleAsync(
            *d, wait,
            [&](Collection& cycle) {
                cycle.Answered([&] {
                    if (std::this_thread::get_id() == loop) onLoop = true;
                    base::testing::DecodeValue(*d, "p1", "7");
                });
                cycle.Answered([] {});
                return CollectEnd::Settle;
            },
            &deferred);
        EXPECT_TRUE(completed);
        EXPECT_TRUE(wait.Pending());
        EXPECT_TRUE(d->CollectDataFlag.load());
        EXPECT_FALSE(d->GetData("p1").has_value());
        deferred.Start();
        auto waited = std::async(std::launch::async, [&] { wait.Wait(); });
        ASSERT_EQ(waited.wait_for(seconds(10)), std::future_status::ready);
        EXPECT_FALSE(onLoop);
        EXPECT_FALSE(d->CollectDataFlag.load());
        expectChangeThenSettled();
    }
    global::SetWorkerPool(nullptr);
}

}  // namespace
}  // namespace ranvex::protocol::modbus
