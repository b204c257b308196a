#include "protocol/base/base_instance.h"

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "protocol/base/testing/fake_device.h"
#include "protocol/device_registry.h"
#include "protocol/protocol_instance.h"

namespace ranvex::protocol::base {
namespace {

using namespace std::chrono;
using testing::FakeDevice;
using testing::MakeDevice;

TEST(SleepToPeriod, RemainingSleepTable) {
    struct Case {
        std::string_view name;
        std::int64_t periodMs;
        nanoseconds elapsed;
        nanoseconds want;
    };
    const Case cases[] = {
        {"rest of the period", 200, milliseconds(60), milliseconds(140)},
        {"1000 after 300", 1000, milliseconds(300), milliseconds(700)},
        {"long cycle sleeps at once", 1000, milliseconds(1500), nanoseconds(10)},
        {"exactly the period", 200, milliseconds(200), nanoseconds(10)},
        {"zero period", 0, nanoseconds(0), nanoseconds(10)},
        {"negative period", -5, nanoseconds(0), nanoseconds(10)},
        {"nanosecond precision", 1, nanoseconds(999'995), nanoseconds(10)},
        {"nanosecond precision above floor", 1, nanoseconds(999'980), nanoseconds(20)},
        {"huge period does not overflow", INT64_MAX, nanoseconds(0), nanoseconds((INT64_MAX / 1'000'000) * 1'000'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(BaseInstance::RemainingSleep(c.periodMs, c.elapsed), c.want);
    }
}

TEST(SleepToPeriod, CancelEndsALongSleepAndLaterSleepsUntilInit) {
    BaseInstance inst;
    inst.Period = 600'000;
    inst.InitSleepCtx();
    auto sleeping = std::async(std::launch::async, [&] { inst.SleepToPeriod(BaseInstance::Clock::now()); });
    EXPECT_EQ(sleeping.wait_for(milliseconds(50)), std::future_status::timeout);
    inst.CancelSleep();
    ASSERT_EQ(sleeping.wait_for(seconds(10)), std::future_status::ready);

    // Cancelled stays cancelled: later sleeps return at once.
    auto again = std::async(std::launch::async, [&] { inst.SleepToPeriod(BaseInstance::Clock::now()); });
    ASSERT_EQ(again.wait_for(seconds(10)), std::future_status::ready);
    inst.CancelSleep();  // no pending trigger: nothing happens

    // A fresh signal sleeps again.
    inst.InitSleepCtx();
    auto fresh = std::async(std::launch::async, [&] { inst.SleepToPeriod(BaseInstance::Clock::now()); });
    EXPECT_EQ(fresh.wait_for(milliseconds(50)), std::future_status::timeout);
    inst.CancelSleep();
    ASSERT_EQ(fresh.wait_for(seconds(10)), std::future_status::ready);
}

// A polling driver reduced to the shared frame.
class FakeInstance : public ProtocolInstance, public BaseInstance {
public:
    std::vector<std::shared_ptr<FakeDevice>> devices;
    std::function<void()> cycle = [] {};
    std::atomic<int> cycles{0};

    void Run(std::function<void()> onExit) override {
        RunFrame(
            [this] { return std::vector<std::shared_ptr<BaseDevice>>(devices.begin(), devices.end()); },
            [this] {
                while (IsRunning()) {
                    auto start = Clock::now();
                    ++cycles;
                    cycle();
                    if (IsRunning()) SleepToPeriod(start);
                }
            },
            onExit);
    }
    void Stop() override { RequestStop(); }
    std::string WriteData(const models::common::WriteDataParams&) override { return {}; }
};

std::shared_ptr<FakeDevice> makeFake(const std::string& code) {
    return std::make_shared<FakeDevice>("pi1", MakeDevice(code), 100, std::vector<base::Point>{});
}

TEST(InstanceRun, StopBeforeRunEndsRunWithoutALoop) {
    FakeInstance inst;
    inst.Period = 600'000;
    inst.devices.push_back(makeFake("early-stop"));
    inst.Stop();
    int exits = 0;
    auto run = std::async(std::launch::async, [&] { inst.Run([&] { ++exits; }); });
    ASSERT_EQ(run.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(inst.cycles.load(), 0);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(FindDevice("early-stop"), nullptr);
}

TEST(InstanceRun, DevicesAreRegisteredWhileRunningAndGoneAfter) {
    FakeInstance inst;
    inst.Period = 600'000;
    auto dev = makeFake("reg-1");
    inst.devices.push_back(dev);
    std::promise<void> looped;
    std::atomic<bool> once{false};
    inst.cycle = [&] {
        if (!once.exchange(true)) looped.set_value();
    };
    int exits = 0;
    auto run = std::async(std::launch::async, [&] { inst.Run([&] { ++exits; }); });
    ASSERT_EQ(looped.get_future().wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(FindDevice("reg-1").get(), dev.get());
    EXPECT_EQ(dev->inits, 1);
    inst.Stop();  // the loop is in its long sleep: Stop must cut it short
    ASSERT_EQ(run.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(FindDevice("reg-1"), nullptr);
    EXPECT_FALSE(inst.IsRunning());
}

TEST(InstanceRun, ThrowingLoopStillCleansTheRegistry) {
    FakeInstance inst;
    inst.Period = 10;
    inst.devices.push_back(makeFake("reg-throw"));
    bool seenWhileRunning = false;
    inst.cycle = [&] {
        seenWhileRunning = FindDevice("reg-throw") != nullptr;
        throw std::runtime_error("link exploded");
    };
    int exits = 0;
    EXPECT_THROW(inst.Run([&] { ++exits; }), std::runtime_error);
    EXPECT_TRUE(seenWhileRunning);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(FindDevice("reg-throw"), nullptr);
}

TEST(DeviceRegistry, RemovalTakesOnlyTheSameObject) {
    auto older = makeFake("shared-code");
    auto newer = makeFake("shared-code");
    RegisterDevice("shared-code", older);
    RegisterDevice("shared-code", newer);  // a restarted instance replaces the entry
    EXPECT_FALSE(UnregisterDevice("shared-code", older.get()));
    EXPECT_EQ(FindDevice("shared-code").get(), newer.get());
    EXPECT_TRUE(UnregisterDevice("shared-code", newer.get()));
    EXPECT_EQ(FindDevice("shared-code"), nullptr);
}

TEST(DeviceRegistry, AddedDeviceIsFoundAtOnceAndRemovedAtTheEnd) {
    FakeInstance inst;
    inst.Period = 600'000;
    std::promise<void> looped;
    std::atomic<bool> once{false};
    inst.cycle = [&] {
        if (!once.exchange(true)) looped.set_value();
    };
    auto run = std::async(std::launch::async, [&] { inst.Run([] {}); });
    ASSERT_EQ(looped.get_future().wait_for(seconds(10)), std::future_status::ready);
    auto added = makeFake("added-late");
    BaseInstance::StartDevice(added);
    inst.devices.push_back(added);  // the loop is asleep; a real driver guards its list
    EXPECT_EQ(FindDevice("added-late").get(), added.get());
    inst.Stop();
    ASSERT_EQ(run.wait_for(seconds(10)), std::future_status::ready);
    EXPECT_EQ(FindDevice("added-late"), nullptr);
}

}  // namespace
}  // namespace ranvex::protocol::base
