// The device's collection and offline counting over a scripted controller.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/bacnet/raw_controller.h"
#include "internal/bacnet/test_points.h"
#include "protocol/bacnet/bacnet_client.h"
#include "protocol/bacnet/bacnet_device.h"

namespace ranvex::protocol::bacnet {
namespace {

using namespace ranvex::testing::bacnet;
using models::config::Device;
using models::config::Point;

// One cycle as the instance's loop runs it: skipped, or collected.
// 'a' every group answers, 'x' none does, 'h' only the group of instance 1.
class Controller {
public:
    Controller() {
        f_.link->SetResponder([this](ScriptedLink& l, const Sent& s) {
            auto objects = requestedObjects(s.bytes);
            char m = mode_.load();
            if (m == 'a' || (m == 'h' && !objects.empty() && objects[0].Instance == 1)) {
                l.Deliver(kDeviceMac, realsFor(s.bytes));
            }
        });
        auto record = *BacnetClient::ControllerDevice("10.0.0.2", 47809, 1234);
        record.MaxApdu = 128;  // groups of 7 objects
        client_ = std::make_unique<BacnetClient>(f_.client, record);
        client_->Run();
    }
    ~Controller() { client_->Close(); }

    // Plays `script` (one mode per collected turn) and gives per turn 's'
    // when the device was skipped, else its "__STATE__" after the turn ('-'
    // while it has none).
    std::string Play(BacnetDevice& d, const std::string& script) {
        std::string pattern;
        for (std::size_t next = 0; next < script.size();) {
            if (d.NeedSkip()) {
                pattern += 's';
                continue;
            }
            mode_ = script[next++];
            base::WaitGroup wait;
            wait.Add();
            d.CollectData(*client_, wait);
            wait.Wait();
            pattern += d.GetData("__STATE__").value_or("-");
        }
        return pattern;
    }
    std::size_t Requests() { return f_.link->SentSoFar().size(); }

private:
    Fixture f_;
    std::atomic<char> mode_{'a'};
    std::unique_ptr<BacnetClient> client_;
};

TEST(BacnetDeviceState, OfflineCountingAndRetries) {
    struct Case {
        std::string name;
        std::int64_t durationCycle, retryPeriod;
        int points;
        std::string script, want;
    };
    const Case cases[] = {
        {"offline at the first failure", 0, 0, 3, "xa", "01"},
        {"offline at the third failure in a row", 2, 0, 3, "xxxa", "--01"},
        {"a success starts the count again", 1, 0, 3, "axaxx", "11110"},
        {"one answered group of two is a success", 0, 0, 10, "xhx", "010"},
        {"offline: tried once in four turns", 0, 3, 3, "xxxa", "0sss0sss0sss1"},
        {"the retry count starts afresh after a recovery", 0, 2, 3, "xaxa", "0ss1" "0ss1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device row;
        row.Code = row.Name = "D1";
        row.State = 1;
        row.PushType = 2;
        row.OfflineDurationCycle = c.durationCycle;
        row.OfflineRetryPeriod = c.retryPeriod;
        std::vector<Point> points;
        for (int i = 1; i <= c.points; ++i) points.push_back(analogInput(i));
        points[0].OfflineValue = "-1";
        BacnetDevice d("PI", row, 1000, points);
        ASSERT_TRUE(d.Init());
        d.InitReadGroup(128);
        ASSERT_EQ(d.Groups()->size(), c.points > 7 ? 2u : 1u);
        Controller controller;
        EXPECT_EQ(controller.Play(d, c.script), c.want);
        // ai1 takes its offline value while offline; ai2 keeps the latest answer.
        EXPECT_EQ(d.GetData("ai1"), c.want.back() == '1' ? "1.5" : "-1");
        EXPECT_EQ(d.GetData("ai2"), "1.5");
    }
}

TEST(BacnetDeviceState, NoReadGroupFailsEveryCycleWithoutARequest) {
    Device row;
    row.Code = row.Name = "D1";
    row.State = 1;
    row.OfflineDurationCycle = 1;
    for (auto points : {std::vector<Point>{}, std::vector<Point>{[] {
                            Point p = analogInput(1);
                            p.InstanceNum = 1 << 22;  // beyond an object identifier: left out
                            return p;
                        }()}}) {
        BacnetDevice d("PI", row, 1000, points);
        ASSERT_TRUE(d.Init());
        Controller controller;
        EXPECT_EQ(controller.Play(d, "aa"), "-0") << "before the first grouping";
        d.InitReadGroup(1476);
        EXPECT_TRUE(d.Groups()->empty());
        EXPECT_EQ(controller.Play(d, "a"), "0");
        EXPECT_EQ(controller.Requests(), 0u);
    }
}

}  // namespace
}  // namespace ranvex::protocol::bacnet
