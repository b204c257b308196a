// The instance's poll loop against a controller played by a socket of the test:
// the order of its requests shows when the loop reconnects and which devices it
// reads or passes over.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "internal/bacnet/raw_controller.h"
#include "internal/bacnet/test_points.h"
#include "protocol/bacnet/bacnet_instance.h"
#include "protocol/device_registry.h"
#include "support/wait_for.h"

namespace ranvex::protocol::bacnet {
namespace {

using namespace ranvex::testing::bacnet;
using models::config::Device;
using models::config::Point;

std::shared_ptr<BacnetDevice> device(const std::string& code, int instance, std::int64_t retryPeriod = 0) {
    Device row;
    row.Code = row.Name = code;
    row.State = 1;
    row.PushType = 2;
    row.OfflineRetryPeriod = retryPeriod;
    return std::make_shared<BacnetDevice>("PI", row, 100, std::vector<Point>{analogInput(instance)});
}

class Running {
public:
    Running(RawController& controller, BacnetInstance::DeviceList devices, std::int64_t period = 100,
            std::chrono::milliseconds answerWait = 300ms)
        : instance_(std::make_shared<BacnetInstance>(std::move(devices))) {
        instance_->Code = "B1";
        instance_->Name = "bacnet";
        instance_->Period = period;
        instance_->Ip = kControllerIp;
        instance_->Port = std::to_string(controller.Port());
        instance_->BacnetDeviceId = 7049;
        instance_->InterfaceName = "lo";
        instance_->ClientTimings.answer = answerWait;
        ended_ = done_.get_future();
        thread_ = std::thread([this] { instance_->Run([this] { done_.set_value(); }); });
    }
    ~Running() {
        instance_->Stop();
        thread_.join();
    }
    BacnetInstance& operator*() { return *instance_; }
    bool Ended(std::chrono::seconds limit) { return ended_.wait_for(limit) == std::future_status::ready; }

private:
    std::shared_ptr<BacnetInstance> instance_;
    std::promise<void> done_;
    std::future<void> ended_;
    std::thread thread_;
};

// 'P' for a maximum-APDU read (a new client), else the device letter of the
// multiple read: the letter is the object's instance number, 1 for 'a'.
std::string requestLetters(const std::vector<Octets>& requests) {
    std::string out;
    for (const auto& r : requests) {
        if (r.size() < 10) continue;
        if (r[9] == 12) {
            out += 'P';
        } else if (r[9] == 14) {
            auto objects = requestedObjects(r);
            out += objects.empty() ? '?' : static_cast<char>('a' + objects[0].Instance - 1);
        }
    }
    return out;
}

// Answers the maximum-APDU read, and the multiple reads of the objects in `answered`.
RawController::Reply controllerAnswering(std::string answered) {
    return [answered](const Octets& r, const RawController::Out& out) {
        if (r.size() < 10) return;
        if (r[9] == 12) {
            out.send(answer(maxApduApdu(idOf(r))));
            return;
        }
        auto objects = requestedObjects(r);
        if (!objects.empty() && answered.find(static_cast<char>('a' + objects[0].Instance - 1)) != std::string::npos) {
            out.send(realsFor(r));
        }
    };
}

TEST(BacnetInstanceLoop, ReconnectsAfterAFailedDeviceAndAtEachTurnUntilARead) {
    RawController controller;
    if (!controller.Ok()) GTEST_SKIP() << "no UDP socket on " << kControllerIp;
    // A never answers, B goes offline and is passed over from then on, C answers.
    controller.SetReply(controllerAnswering("c"));
    auto a = device("A", 1), b = device("B", 2, 1000), c = device("C", 3);
    Running run(controller, {a, b, c});
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return requestLetters(controller.Received()).size() >= 17; }));
    // Start; cycle 1: A fails (two tries), reconnect at B's turn, B fails, reconnect at
    // C's, C read. Cycle 2: A fails, reconnect at B's turn, B passed over, reconnect
    // again at C's, C read.
    EXPECT_EQ(requestLetters(controller.Received()).substr(0, 17), "P" "aaPbbPc" "aaPPc" "aaPP");
    EXPECT_EQ(c->GetData("ai3"), "1.5");
    EXPECT_EQ(b->GetData("__STATE__"), "0");
}

TEST(BacnetInstanceLoop, DeviceAddedWhileRunningIsGroupedAtOnce) {
    RawController controller;
    if (!controller.Ok()) GTEST_SKIP() << "no UDP socket on " << kControllerIp;
    controller.SetReply(controllerAnswering("ab"));
    auto a = device("A", 1);
    Running run(controller, {a});
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return a->GetData("__STATE__") == "1"; }));
    auto b = device("B", 2);
    (*run).AddDevice(b);
    // The value is stored while the answer is decoded, the state once the cycle settles.
    ASSERT_TRUE(ranvex::testing::WaitFor(
        [&] { return b->GetData("ai2") == "1.5" && b->GetData("__STATE__") == "1"; }));
    // B's first read succeeded: no reconnect after the one at start.
    const auto letters = requestLetters(controller.Received());
    EXPECT_EQ(std::count(letters.begin(), letters.end(), 'P'), 1) << letters;
}

// A stop during a read that gets no answer: the read sends no second try, the collection ends
// there without an offline count, and the next device is not asked.
TEST(BacnetInstanceLoop, StopEndsACollectionAtTheRequestInFlight) {
    RawController controller;
    if (!controller.Ok()) GTEST_SKIP() << "no UDP socket on " << kControllerIp;
    controller.SetReply(controllerAnswering(""));
    auto a = device("A", 1), b = device("B", 2);
    Running run(controller, {a, b}, 100, 3s);
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return requestLetters(controller.Received()) == "Pa"; }));
    (*run).Stop();
    EXPECT_TRUE(run.Ended(60s));
    EXPECT_EQ(requestLetters(controller.Received()), "Pa");
    EXPECT_FALSE(a->GetData("__STATE__").has_value());
    EXPECT_FALSE(b->GetData("__TIME__").has_value());
}

TEST(BacnetInstanceLoop, StopWakesTheLoopFromItsSleep) {
    RawController controller;
    if (!controller.Ok()) GTEST_SKIP() << "no UDP socket on " << kControllerIp;
    controller.SetReply(controllerAnswering("a"));
    auto a = device("A", 1);
    Running run(controller, {a}, 600000);  // ten minutes between cycles
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return a->GetData("__TIME__").has_value(); }));
    (*run).Stop();
    EXPECT_TRUE(run.Ended(60s)) << "Run still sleeps out its period";
    EXPECT_EQ(FindDevice("A"), nullptr);
}

}  // namespace
}  // namespace ranvex::protocol::bacnet
