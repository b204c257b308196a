// The instance's poll loop against a controller played by a socket of the test:
// the order of its requests shows when the loop reconnects and which devices it
// reads or passes over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include "internal/bacnet/raw_controller.h"
#include "internal/bacnet/test_points.h"
#include "protocol/bacnet/bacnet_instance.h"
#include "protocol/device_registry.h"
#include "support/log_capture.h"
#include "support/netns.h"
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
        instance_->Ip = controller.Ip();
        instance_->Port = std::to_string(controller.Port());
        instance_->BacnetDeviceId = 7049;
        instance_->InterfaceName = controller.HereInterface();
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
    RANVEX_REQUIRE_TEST_NETNS();
    ASSERT_TRUE(controller.Ok());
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
    RANVEX_REQUIRE_TEST_NETNS();
    ASSERT_TRUE(controller.Ok());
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
    RANVEX_REQUIRE_TEST_NETNS();
    ASSERT_TRUE(controller.Ok());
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
    RANVEX_REQUIRE_TEST_NETNS();
    ASSERT_TRUE(controller.Ok());
    controller.SetReply(controllerAnswering("a"));
    auto a = device("A", 1);
    Running run(controller, {a}, 600000);  // ten minutes between cycles
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return a->GetData("__TIME__").has_value(); }));
    (*run).Stop();
    EXPECT_TRUE(run.Ended(60s)) << "Run still sleeps out its period";
    EXPECT_EQ(FindDevice("A"), nullptr);
}

// Another process on the UDP port, as another collector or a BACnet tool
// would open it (SO_REUSEADDR set); it prints "bound", or "in use" when the
// port is taken, and holds the port until killed.
class PortHolder {
public:
    explicit PortHolder(int port)
        : out_(std::filesystem::temp_directory_path() / ("bacnet-port-" + std::to_string(getpid()) + ".out")) {
        const std::string script =
            "import socket, sys, time\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "try:\n"
            "    s.bind(('0.0.0.0', int(sys.argv[1])))\n"
            "except OSError:\n"
            "    print('in use', flush=True)\n"
            "    sys.exit(0)\n"
            "print('bound', flush=True)\n"
            "time.sleep(600)\n";
        const std::string p = std::to_string(port);
        const char* argv[] = {"python3", "-c", script.c_str(), p.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~PortHolder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove(out_);
    }
    // "bound" or "in use", once the process has said.
    std::string Outcome() const {
        std::string said;
        ranvex::testing::WaitFor([&] {
            std::ifstream in(out_);
            std::getline(in, said);
            return !said.empty();
        });
        return said;
    }

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
};

// One port, two processes: whichever binds second fails, and the instance
// that cannot bind logs why, while another client of its own process shares
// the socket.
TEST(BacnetInstancePort, APortHeldByAnotherProcessIsNotShared) {
    RANVEX_REQUIRE_TEST_NETNS();
    int port = 0;
    {
        auto probe = platform::net::UdpSocket::Bind(0);
        ASSERT_TRUE(probe);
        port = (*probe)->LocalPort();
    }
    internal::bacnet::ClientOpts opts;
    opts.Ip = "127.0.0.1";
    opts.PrefixLength = 8;
    opts.Port = port;
    {
        PortHolder other(port);
        ASSERT_EQ(other.Outcome(), "bound");
        auto c = internal::bacnet::NewClient(opts);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message, "listen udp :" + std::to_string(port) + ": bind: address already in use");

        ranvex::testing::ScopedLogCapture logs;
        auto instance = std::make_shared<BacnetInstance>(BacnetInstance::DeviceList{device("A", 1)});
        instance->Code = "B1";
        instance->Name = "bacnet";
        instance->Period = 100;
        instance->Ip = "127.0.0.1";
        instance->Port = std::to_string(port);
        instance->BacnetDeviceId = 7049;
        instance->InterfaceName = "lo";
        std::thread run([&] { instance->Run(nullptr); });
        EXPECT_TRUE(ranvex::testing::WaitFor([&] { return logs.cap->Count("创建Bacnet客户发生异常") > 0; }))
            << logs.cap->All();
        instance->Stop();
        run.join();
    }
    auto mine = internal::bacnet::NewClient(opts);
    ASSERT_TRUE(mine) << mine.error().message;
    auto second = internal::bacnet::NewClient(opts);
    EXPECT_TRUE(second) << "a second client of this process shares the socket";
    PortHolder late(port);
    EXPECT_EQ(late.Outcome(), "in use");
}

}  // namespace
}  // namespace ranvex::protocol::bacnet
