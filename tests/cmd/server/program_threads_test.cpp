// The whole program in this process, started and stopped twice: each shutdown joins every
// thread its run started. Runs in a network namespace of its own (port 8820 of all interfaces).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ranvex/program.h"
#include "global/mq.h"
#include "peers/modbus/peer_process.h"
#include "platform/http/http_client.h"
#include "platform/net/io_service.h"
#include "platform/rocketmq/failure_line.h"
#include "platform/service/signals.h"
#include "support/thread_count.h"
#include "support/wait_for.h"
#include "task/task_edit.h"

namespace ranvex::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ranvex::testing::ThreadCount;
using ranvex::testing::WaitFor;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string post(const std::string& target, const std::string& body) {
    return ranvex::testing::Fetch(8820, {"POST", target, {{"Content-Type", "application/json"}}, body}).body;
}

// The server answers (a refused connection throws).
bool serving() {
    try {
        return ranvex::testing::Get(8820, "/ping").body == "pong";
    } catch (const std::exception&) {
        return false;
    }
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// An empty folder for the run's files, named by GVA_CONFIG's configuration.
fs::path freshRoot(const std::string& name) {
    const fs::path root = fs::path(RANVEX_BINARY_DIR) / "tests/cmd/server/runs" / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    std::ofstream(root / "config.yaml") << "zap:\n  level: info\n  format: console\n  director: " << (root / "log").string()
                                        << "\n  log-in-console: false\nsqlite:\n  path: " << (root / "db").string() << "\n";
    ::setenv("GVA_CONFIG", (root / "config.yaml").c_str(), 1);
    return root;
}

TEST(ProgramRun, StartAndStopTwiceLeavesNoThreadBehind) {
    const fs::path root = freshRoot("threads");

    testpeers::PeerProcess peer{{"/usr/bin/python3", RANVEX_TEST_SOURCE_DIR "/peers/modbus/pymodbus_peer.py", "--mode",
                                 "tcp", "--unit", "1"}};
    auto ready = peer.WaitFor("READY ");
    ASSERT_TRUE(ready) << "pymodbus peer did not start";
    const std::string peerPort = ready->substr(6);

    // Started once for the process, not per run: the shared timers' threads and the thread
    // that hands out signals.
    (void)platform::net::IoService::Shared();
    (void)platform::service::NotifySignals(1);
    const std::size_t before = ThreadCount();

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        Program program;
        ASSERT_TRUE(program.Start());
        ASSERT_TRUE(WaitFor(serving, 30s, 20ms));
        if (run == 1) {
            // Stored once; the second run's start-up starts it from the store.
            post("/pi/add", R"({"name":"bus","code":"pt1","protocol":"modbus","modType":"tcp","ip":"127.0.0.1",)"
                            R"("port":")" + peerPort + R"(","timeout":300,"period":200,"state":1})");
            post("/device/add", R"({"name":"meter","code":"dt1","piCode":"pt1","slaveId":"1","state":1,)"
                                R"("pushType":1,"pushPeriod":100})");
            post("/point/add", R"({"name":"r0","code":"r0","deviceCode":"dt1","function":"03","start":0,"length":1,"dataType":2})");
            post("/pi/start", R"({"protocol":"modbus","code":"pt1"})");
        }
        // A live session of the collecting device stays open through the shutdown.
        ranvex::testing::WsClient live;
        ASSERT_TRUE(live.Connect(8820, "/websocket/device/dt1"));
        bool collected = false;
        for (int i = 0; i < 50 && !collected; ++i) {
            auto message = live.Read(2s);
            collected = message && message->find(R"("r0":"1000")") != std::string::npos;
        }
        ASSERT_TRUE(collected) << readFile(root / "log/ranvex.log");

        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_TRUE(program.Stop());
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
        // A joined thread leaves the kernel's count a moment after its join returns.
        EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before; }, 5s, 10ms))
            << ThreadCount() << " threads, " << before << " before the run";
        EXPECT_EQ(count(readFile(root / "log/ranvex.log"), "\tExiting"), static_cast<std::size_t>(run));
    }
    ::unsetenv("GVA_CONFIG");
    if (!HasFailure()) fs::remove_all(root);
}

// A request that waits for room in the order queue when the signal comes holds no thread
// past the shutdown: the queue closes as the shutdown begins, so its handler returns.
TEST(ProgramRun, OrderWaitingForRoomAtTheSignalHoldsNoThread) {
    const fs::path root = freshRoot("orders");
    (void)platform::net::IoService::Shared();
    (void)platform::service::NotifySignals(1);
    const std::size_t before = ThreadCount();
    struct Rewire {
        ~Rewire() { Startup() = StartupHooks{}; }  // a later run is wired as the process is
    } rewire;
    auto& hooks = Startup();
    hooks.MonitorTaskEdit = [](const platform::stop::StopSignal& stop) { stop.Wait(); };  // takes no order
    hooks.WakeMonitor = [] {};

    Program program;
    ASSERT_TRUE(program.Start());
    ASSERT_TRUE(WaitFor(serving, 30s, 20ms));
    for (int i = 0; i < 10; ++i) post("/pi/start", R"({"protocol":"modbus","code":"o)" + std::to_string(i) + R"("})");
    auto waiting =
        std::async(std::launch::async, [] { return post("/pi/start", R"({"protocol":"modbus","code":"late"})"); });
    EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(program.Stop());
    EXPECT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() == before; }, 5s, 10ms))
        << ThreadCount() << " threads, " << before << " before the run";
    (void)task::TaskEditQueue().TryTake();  // frees a handler still waiting
    waiting.wait();
    ::unsetenv("GVA_CONFIG");
    if (!HasFailure()) fs::remove_all(root);
}

// A push refused after the queue's drain, while the web server still ends its last
// requests, is counted and its line written before the program's stop returns.
TEST(ProgramRun, PushRefusedAfterTheQueuesDrainIsWrittenBeforeTheStopReturns) {
    const fs::path root = freshRoot("late-push");
    struct Rewire {
        ~Rewire() { Startup() = StartupHooks{}; }
    } rewire;
    std::mutex mu;
    std::vector<std::string> lines;  // guarded by mu
    platform::rocketmq::FailureLine failures([&](const platform::log::Fields& fields) {
        std::string line;
        for (const auto& [key, value] : fields) line += key + "=" + value + " ";
        std::lock_guard lock(mu);
        lines.push_back(line);
    });
    failures.Failed({{"error", "before the stop"}});  // written at once; later ones are counted

    // A device that outlives its instance's stop: it pushes until the queue refuses, a
    // moment after the queue's own last lines.
    struct Joined {
        std::thread thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    } straggler;
    auto& hooks = Startup();
    hooks.StopCollection = [&](StartupHooks::Deadline) {
        straggler.thread = std::thread([&] {
            for (int i = 0; i < 5000; ++i) {
                auto pushed = global::SendDeviceData("late", "", "{}");
                if (!pushed && pushed.error().kind == ErrorKind::Closed) {
                    std::this_thread::sleep_for(300ms);
                    return failures.Failed({{"error", pushed.error().message}});
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        return false;
    };

    Program program;
    ASSERT_TRUE(program.Start());
    ASSERT_TRUE(WaitFor(serving, 30s, 20ms));
    // A producer whose name server refuses: pushes are queued until the exit takes it.
    ASSERT_NE(post("/systemConfig/add", R"({"ccode":"C1","nameServers":"127.0.0.1:9","retry":0,"dataTopic":"T"})")
                  .find("新增系统配置成功"),
              std::string::npos);
    // A request under way holds the server's join for two seconds.
    auto profile = std::async(std::launch::async, [] { return ranvex::testing::Get(8820, "/debug/pprof/profile?seconds=2"); });
    std::this_thread::sleep_for(300ms);

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(program.Stop());
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(lines.size(), 2u) << readFile(root / "log/ranvex.log");
        EXPECT_EQ(lines[1], "error=collector is stopping, message not queued failed=1 ");
    }
    (void)profile.wait_for(5s);
    ::unsetenv("GVA_CONFIG");
    if (!HasFailure()) fs::remove_all(root);
}

// A failure once the start-up serves ends the process through the last-resort handler, but
// shuts down first as a signal would: the monitor ends, then collection is stopped, then the
// process ends with its line.
TEST(ProgramRun, FailureAfterServingStillStopsCollection) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path root = freshRoot("failing");
    const auto mark = [](std::string_view line) { (void)!::write(STDERR_FILENO, line.data(), line.size()); };
    EXPECT_EXIT(
        {
            auto& hooks = Startup();
            hooks.StartTask = [] {};
            hooks.MonitorTaskEdit = [mark](const platform::stop::StopSignal& stop) {
                stop.Wait();
                mark("monitor ended\n");
            };
            hooks.WakeMonitor = [] {};
            hooks.StopCollection = [mark](StartupHooks::Deadline) {
                mark("collection stopped\n");
                return true;
            };
            hooks.AfterServing = [] {
                (void)WaitFor(serving, 30s, 20ms);
                throw std::runtime_error("injected");
            };
            Program program;
            (void)program.Start();
            std::this_thread::sleep_for(60s);  // the failure ends the process before
        },
        ::testing::ExitedWithCode(1), "monitor ended\ncollection stopped\n.*发生了一个异常:injected");
    ::unsetenv("GVA_CONFIG");
    if (!HasFailure()) fs::remove_all(root);
}

}  // namespace
}  // namespace ranvex::cmd
