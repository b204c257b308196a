#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "global/mq.h"
#include "peers/rocketmq/peer_process.h"
#include "platform/rocketmq/producer.h"
#include "protocol/base/base_device.h"
#include "protocol/base/testing/fake_device.h"
#include "support/wait_for.h"

namespace ranvex::protocol::base {
namespace {

using namespace std::chrono;
using testing::FakeDevice;
using testing::MakeDevice;

// A periodic push's data source that, once it has read the device's values, holds its first
// snapshot back until the push made meanwhile on another thread has returned, or a grace has
// passed (with the pushes in order that push waits for this one, so only the grace ends it).
// Later calls fail, so that no second periodic push comes.
struct HeldSnapshot {
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;               // guarded by mu
    bool laterReturned = false;  // guarded by mu

    DataSource For(BaseDevice& device) {
        return [this, &device]() -> Result<DataMap> {
            auto data = device.BaseDevice::GetDataMap();
            std::unique_lock lock(mu);
            if (++calls > 1) return Fail(ErrorKind::Read, "one snapshot only");
            cv.notify_all();
            cv.wait_for(lock, milliseconds(500), [&] { return laterReturned; });
            return data;
        };
    }
    bool Taken() {
        std::lock_guard lock(mu);
        return calls > 0;
    }
    void LaterReturned() {
        std::lock_guard lock(mu);
        laterReturned = true;
        cv.notify_all();
    }
};

// The live bodies of each device, in the order they reached the channel.
struct LiveBodies {
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> bodies;  // guarded by mu
    LiveBodies() {
        SetSendData([this](const std::string& device, const std::string& body) {
            std::lock_guard lock(mu);
            bodies[device].push_back(body);
        });
    }
    ~LiveBodies() { SetSendData(nullptr); }
    std::vector<std::string> Of(const std::string& device) {
        std::lock_guard lock(mu);
        return bodies[device];
    }
};

// A periodic push takes its snapshot and is held; meanwhile another thread changes the device
// and pushes. The snapshot's body reaches the live channel and the broker first, and its
// unique key is the lower: a consumer that keeps the latest keeps the newer values.
TEST(PushOrder, ASnapshotIsQueuedBeforeAPushMadeAfterIt) {
    ranvex::testing::RocketMqPeer peer;
    ASSERT_TRUE(peer.Start({{"brokers", {{{"name", "broker-a"}}}},
                            {"topics", {{"T", {{{"broker", "broker-a"}, {"writeQueueNums", 4}}}}}}}));
    auto made = platform::rocketmq::NewProducer({.nameServers = peer.NameServers(), .groupName = "Kestrom_Ranvex"});
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->Start());
    struct QueueInUse {
        explicit QueueInUse(std::shared_ptr<platform::rocketmq::Producer> producer) {
            global::ReplaceMqCodes("C1", "T");
            global::SetMqProducer(std::move(producer));
        }
        ~QueueInUse() {
            if (auto old = global::ReplaceMqCodes("", "")) old->Shutdown();
        }
    } queue(*made);
    LiveBodies live;

    struct Case {
        std::string name;
        // Stores the device's values before the periodic push.
        std::function<void(FakeDevice&)> before;
        // The later push: a store and its push, on another thread.
        std::function<void(FakeDevice&)> later;
        nlohmann::json snapshot, pushed;
    };
    // The cycle end's clock: a time other than the one stored before.
    const auto cycleEnd = system_clock::now() + hours(1);
    const std::string oldTime = BaseDevice::TimeText(cycleEnd - seconds(1));
    const std::string newTime = BaseDevice::TimeText(cycleEnd);
    const Case cases[] = {
        {"change push of a decoded value",
         [](FakeDevice& d) { d.SetValue("p1", "old"); },
         [](FakeDevice& d) { testing::DecodeValue(d, "p1", "new"); },
         {{"p1", "old"}},
         {{"p1", "new"}}},
        {"cycle-end push",
         [&](FakeDevice& d) {
             d.SetValue("p1", "1");
             d.SetValue("__TIME__", oldTime);
         },
         [](FakeDevice& d) { d.BaseDevice::FinishCollectOper(); },
         {{"__TIME__", oldTime}, {"p1", "1"}},
         {{"__TIME__", newTime}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = MakeDevice("order-" + std::to_string(&c - cases));
        row.PushType = 3;
        row.PushPeriod = 60000;
        row.PushToMq = true;
        auto point = testing::MakePoint("p1");
        point.UseAlarm = false;
        auto dev = std::make_shared<FakeDevice>("pi1", row, 1000, std::vector<base::Point>{point});
        dev->SetClock([cycleEnd] { return cycleEnd; });
        c.before(*dev);

        HeldSnapshot held;
        ASSERT_TRUE(dev->PushDataTask(held.For(*dev)));
        ASSERT_TRUE(ranvex::testing::WaitFor([&] { return held.Taken(); }));
        // A stop while the snapshot is held returns at once; the push under way goes on.
        dev->StopPush();
        std::thread later([&] {
            c.later(*dev);
            held.LaterReturned();
        });
        later.join();

        const auto ofDevice = [&] {
            std::vector<nlohmann::json> out;
            for (auto& m : peer.Messages()) {
                if (m["properties"].value("deviceCode", "") == row.Code) out.push_back(std::move(m));
            }
            return out;
        };
        ASSERT_TRUE(peer.WaitFor([&] { return ofDevice().size() >= 2; }, seconds(20)));
        const auto stored = ofDevice();
        ASSERT_EQ(stored.size(), 2u);
        EXPECT_EQ(nlohmann::json::parse(stored[0]["body"].get<std::string>()), c.snapshot);
        EXPECT_EQ(nlohmann::json::parse(stored[1]["body"].get<std::string>()), c.pushed);
        // One sender and process: the keys order by their time and the process's counter.
        EXPECT_LT(stored[0]["properties"].value("UNIQ_KEY", ""), stored[1]["properties"].value("UNIQ_KEY", ""));
        const auto bodies = live.Of(row.Code);
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_EQ(nlohmann::json::parse(bodies[0]), c.snapshot);
        EXPECT_EQ(nlohmann::json::parse(bodies[1]), c.pushed);
        dev.reset();
    }
}

}  // namespace
}  // namespace ranvex::protocol::base
