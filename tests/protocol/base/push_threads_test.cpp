/*
 * Starts 300 periodically pushing devices and checks that they share the push service's threads
 * instead of each owning one. A send hook counts pushes per device code under a mutex, and the
 * test thread polls those counts until every device has pushed twice. Only then is the process's
 * thread count compared with the baseline.
 */
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/base/base_device.h"
#include "protocol/base/testing/fake_device.h"
#include "protocol/base/testing/fake_stores.h"
#include "support/thread_count.h"

namespace ranvex::protocol::base {
namespace {

using namespace std::chrono;
using testing::FakeDevice;
using testing::MakeDevice;

using ranvex::testing::ThreadCount;

TEST(PeriodicPush, ManyDevicesShareAFewThreads) {
    constexpr int kDevices = 300;
    std::mutex mu;
    std::map<std::string, int> pushes;  // guarded by mu
    SetSendData([&](const std::string& device, const std::string&) {
        std::lock_guard lock(mu);
        ++pushes[device];
    });
    // The shared service starts its threads on first use: count from after that.
    {
        auto warm = MakeDevice("warm");
        warm.PushType = 1;
        auto d = std::make_shared<FakeDevice>("pi1", warm, 1000, std::vector<base::Point>{});
        ASSERT_TRUE(d->Push());
        d->StopPush();
    }
    const std::size_t before = ThreadCount();
    std::vector<std::shared_ptr<FakeDevice>> devices;
    for (int i = 0; i < kDevices; ++i) {
        auto row = MakeDevice("dev" + std::to_string(i));
        row.PushType = 1;
        row.PushPeriod = 100;
        devices.push_back(std::make_shared<FakeDevice>("pi1", row, 1000, std::vector<base::Point>{}));
        ASSERT_TRUE(devices.back()->Push());
    }
    auto deadline = steady_clock::now() + seconds(30);
    for (;;) {
        {
            std::lock_guard lock(mu);
            int done = 0;
            // The warm-up device's pushes land in the same map, so its code is left out. Two
            // pushes show that the period repeats.
            for (const auto& [code, n] : pushes) done += (code != "warm" && n >= 2);
            if (done == kDevices) break;
        }
        ASSERT_LT(steady_clock::now(), deadline);
        std::this_thread::sleep_for(milliseconds(10));
    }
    // A margin of 20 tolerates a few late threads, yet fails if even a tenth of the devices had
    // their own.
    EXPECT_LT(ThreadCount(), before + 20);
    for (auto& d : devices) d->StopPush();
    devices.clear();
    // The hook refers to mu and pushes in this frame, so it is removed before they go out of
    // scope.
    SetSendData(nullptr);
}

}  // namespace
}  // namespace ranvex::protocol::base
