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
// 'a' every group answers, 'x' none does, 'h' only the group of instance 1,
// 'z' a group of more than three objects is aborted as too long for one APDU,
// 'Z' every group is.
class Controller {
public:
    Controller() {
        f_.link->SetResponder([this](ScriptedLink& l, const Sent& s) {
            auto objects = requestedObjects(s.bytes);
            char m = mode_.load();
            if (m == 'Z' || (m == 'z' && objects.size() > 3)) {
                ++aborts_;
                l.Deliver(kDeviceMac, answer({0x71, invokeIdOf(s), 0x04}));
            } else if (m == 'a' || m == 'z' || (m == 'h' && !objects.empty() && objects[0].Instance == 1)) {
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
    int Aborts() const { return aborts_.load(); }

private:
    Fixture f_;
    std::atomic<int> aborts_{0};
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

// A group whose answer the controller aborts for its size is read in halves
// at once, down to groups that fit, and stays split for the later cycles. A
// single object that never fits fails its group at the abort, in one try.
TEST(BacnetDeviceGroups, AGroupAbortedForSizeIsReadInHalves) {
    Device row;
    row.Code = row.Name = "D1";
    row.State = 1;
    std::vector<Point> points;
    for (int i = 1; i <= 10; ++i) points.push_back(analogInput(i));
    BacnetDevice d("PI", row, 1000, points);
    ASSERT_TRUE(d.Init());
    d.InitReadGroup(1476);
    ASSERT_EQ(d.Groups()->size(), 1u);
    Controller controller;
    EXPECT_EQ(controller.Play(d, "z"), "1");
    // 10 aborted; 5 aborted; 2, 3; 5 aborted; 2, 3.
    EXPECT_EQ(controller.Requests(), 7u);
    EXPECT_EQ(controller.Aborts(), 3);
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(d.GetData("ai" + std::to_string(i)), "1.5") << i;
    std::vector<std::size_t> sizes;
    for (const auto& g : *d.Groups()) sizes.push_back(g.Objects.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 3, 2, 3}));
    EXPECT_EQ(controller.Play(d, "z"), "1");
    EXPECT_EQ(controller.Requests(), 11u);
    EXPECT_EQ(controller.Aborts(), 3);

    BacnetDevice one("PI", row, 1000, {analogInput(1)});
    ASSERT_TRUE(one.Init());
    one.InitReadGroup(1476);
    Controller refusing;
    EXPECT_EQ(refusing.Play(one, "Z"), "0");
    EXPECT_EQ(refusing.Requests(), 1u);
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
