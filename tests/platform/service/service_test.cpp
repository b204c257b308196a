/*
 * Tests the service layer: installing and controlling a systemd unit, running commands, and
 * handling signals and threads. The unit tests run against a fake systemctl found through PATH,
 * which logs its calls, and a temporary unit folder named by an environment variable; they compare
 * the unit file, the log and the returned results. Those settings live in the process environment,
 * so the fixture sets them before each test and puts them back after it. The signal tests send
 * real signals to the test process, so something must have subscribed before a signal goes out.
 */
#include "platform/service/service.h"

#include <atomic>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "cmd/child_process.h"
#include "platform/service/command.h"
#include "platform/service/join_later.h"
#include "platform/service/signals.h"
#include "support/wait_for.h"
#include "support/peer.h"

namespace svc = ranvex::platform::service;
using ranvex::testing::ReadFile;
using ranvex::testing::TempDir;
using ranvex::testing::WriteFile;

namespace {

// Puts the stand-in systemctl first on PATH and the unit folder in a temp dir.
class ServiceFakeSystemd : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv gives null for an unset variable, which a std::string cannot be built from, so an
        // unset PATH is kept as empty.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        std::string fake = std::string(RANVEX_TEST_SOURCE_DIR) + "/platform/service/fake_bin";
        // The fake folder goes in front of the old PATH, so systemctl resolves to the fake while
        // other programs are still found.
        setenv("PATH", (fake + ":" + old_path_).c_str(), 1);
        setenv("RANVEX_UNIT_DIR", dir_.path().c_str(), 1);
        log_ = dir_.path() / "calls.log";
        setenv("FAKE_SYSTEMCTL_LOG", log_.c_str(), 1);
        unsetenv("FAKE_SYSTEMCTL_FAIL");
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("RANVEX_UNIT_DIR");
        unsetenv("FAKE_SYSTEMCTL_LOG");
        unsetenv("FAKE_SYSTEMCTL_FAIL");
    }
    // Builds the service without a program to run (the null first argument), which is enough for
    // installing, controlling and querying it. No working directory is set, so the unit takes the
    // folder of the executable: /opt/ranvex/ranvex gives /opt/ranvex.
    svc::Service make(std::string exe = "/opt/ranvex/ranvex") {
        svc::Config c;
        c.name = "Ranvex";
        c.display_name = "Ranvex";
        c.description = "采集服务程序，用户对各类设备进行数据采集";
        c.executable = std::move(exe);
        return svc::Service::New(nullptr, c).value();
    }
    // The log grows over the whole test, so an expectation has to include the calls of an earlier
    // Install unless the log was removed in between.
    std::string calls() { return ReadFile(log_); }

    TempDir dir_;
    std::filesystem::path log_;
    std::string old_path_;
};

TEST_F(ServiceFakeSystemd, InstallWritesUnitReloadsAndEnables) {
    auto s = make();
    ASSERT_TRUE(s.Install());
    EXPECT_EQ(ReadFile(dir_.path() / "Ranvex.service"),
              "[Unit]\n"
              "Description=采集服务程序，用户对各类设备进行数据采集\n"
              "Wants=network-online.target\n"
              "After=network-online.target\n"
              "StartLimitIntervalSec=300\n"
              "StartLimitBurst=5\n"
              "\n[Service]\n"
              "Type=simple\n"
              "ExecStart=\"/opt/ranvex/ranvex\"\n"
              "WorkingDirectory=/opt/ranvex\n"
              "Restart=on-failure\n"
              "RestartSec=5\n"
              "KillSignal=SIGTERM\n"
              "TimeoutStopSec=30\n"
              "NoNewPrivileges=yes\n"
              "PrivateTmp=yes\n"
              "ProtectSystem=full\n"
              "ProtectHome=read-only\n"
              "ReadWritePaths=\"/opt/ranvex\"\n"
              "# No PrivateDevices= and no DevicePolicy=: the serial ports stay reachable.\n"
              "\n[Install]\n"
              "WantedBy=multi-user.target\n");
    // The whole log is compared, which pins the order, the reload before the enable, and that
    // nothing else was called.
    EXPECT_EQ(calls(), "daemon-reload\nenable Ranvex.service\n");
    EXPECT_TRUE(svc::Exists("Ranvex"));
    EXPECT_FALSE(svc::Exists("Other"));

    // A second install leaves the unit alone and says why.
    auto again = s.Install();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ranvex::ErrorKind::Conflict);
}

TEST_F(ServiceFakeSystemd, ExecStartEscapesSpecifiersAndQuotes) {
    // The executable field stays empty because the path is passed as the second argument. In the
    // description 50% becomes 50%%, since systemd expands % specifiers, and the newline becomes a
    // space, as it would otherwise end the setting and start a new line in the unit.
    std::string text = svc::UnitFileText(svc::Config{"R", "R", "50% \"off\"\nnext", "", {"-c", "a b"}},
                                         "/srv/my dir/$x/ranvex");
    EXPECT_NE(text.find("Description=50%% \"off\" next\n"), std::string::npos) << text;
    // ExecStart also expands $ variables, so $x is written $$x; each argument is quoted by itself,
    // which keeps "a b" one argument.
    EXPECT_NE(text.find("ExecStart=\"/srv/my dir/$$x/ranvex\" \"-c\" \"a b\"\n"), std::string::npos) << text;
    // Paths take specifiers but no variables.
    svc::Config rooted{"R", "R", "", "", {}, "/srv/50% \"q\"/$x"};
    text = svc::UnitFileText(rooted, "/srv/ranvex");
    // WorkingDirectory takes the rest of its line as one path, so its quotes stay bare, while
    // ReadWritePaths is a list split at spaces and needs the path quoted and the inner quotes
    // escaped.
    EXPECT_NE(text.find("WorkingDirectory=/srv/50%% \"q\"/$x\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ReadWritePaths=\"/srv/50%% \\\"q\\\"/$x\"\n"), std::string::npos) << text;
}

TEST_F(ServiceFakeSystemd, RemoveDisablesAndDeletes) {
    auto s = make();
    ASSERT_TRUE(s.Install());
    ASSERT_TRUE(s.Uninstall());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Ranvex.service"));
    // The first two calls are the install's; the removal adds the disable and one more reload.
    EXPECT_EQ(calls(), "daemon-reload\nenable Ranvex.service\ndisable Ranvex.service\ndaemon-reload\n");
    EXPECT_FALSE(svc::Exists("Ranvex"));
}

TEST_F(ServiceFakeSystemd, ControlVerbsAndStatus) {
    auto s = make();
    ASSERT_TRUE(s.Install());
    ASSERT_TRUE(s.Start());
    EXPECT_EQ(s.Status().value(), svc::State::Running);
    ASSERT_TRUE(s.Stop());
    EXPECT_EQ(s.Status().value(), svc::State::Stopped);
    ASSERT_TRUE(s.Restart());
    EXPECT_EQ(s.Status().value(), svc::State::Running);

    // The fake's state is set through a file next to the unit. A failed unit counts as Stopped,
    // while the passing states, activating and deactivating, give Unknown.
    struct Case {
        const char* state;
        svc::State want;
    } cases[] = {{"failed", svc::State::Stopped}, {"activating", svc::State::Unknown},
                 {"deactivating", svc::State::Unknown}, {"inactive", svc::State::Stopped}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        WriteFile(dir_.path() / "Ranvex.service.state", std::string(c.state) + "\n");
        EXPECT_EQ(s.Status().value(), c.want);
    }
}

TEST_F(ServiceFakeSystemd, FailuresCarrySystemctlOutput) {
    auto s = make();
    ASSERT_TRUE(s.Install());
    // Set only after the install; the value names the one verb that is to fail.
    setenv("FAKE_SYSTEMCTL_FAIL", "start", 1);
    auto r = s.Start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "systemctl start Ranvex.service failed: exit status 1: Failed to start Ranvex.service: Access denied");
}

// A failed install takes its unit file away again: the service is not installed, and the
// next install starts afresh.
TEST_F(ServiceFakeSystemd, FailedInstallRemovesTheUnit) {
    // When the enable fails, systemd has already been told to read the unit, so one more reload
    // follows; when the first reload fails, no further call is made.
    struct Case {
        const char* fail;
        const char* calls;
    } cases[] = {
        {"daemon-reload", "daemon-reload\n"},
        {"enable", "daemon-reload\nenable Ranvex.service\ndaemon-reload\n"},
    };
    auto s = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        // Starts the log afresh, so that it holds the calls of one attempt only.
        std::filesystem::remove(log_);
        setenv("FAKE_SYSTEMCTL_FAIL", c.fail, 1);
        auto r = s.Install();
        ASSERT_FALSE(r);
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // the message begins with the failed command.
        EXPECT_EQ(r.error().message.rfind(std::string("systemctl ") + c.fail, 0), 0u) << r.error().message;
        EXPECT_FALSE(std::filesystem::exists(dir_.path() / "Ranvex.service"));
        EXPECT_FALSE(svc::Exists("Ranvex"));
        EXPECT_EQ(calls(), c.calls);
    }
    unsetenv("FAKE_SYSTEMCTL_FAIL");
    ASSERT_TRUE(s.Install());
    EXPECT_TRUE(svc::Exists("Ranvex"));
}

// Existence is the unit file (or a link) in the folder Install writes, whatever systemctl
// is on PATH.
TEST_F(ServiceFakeSystemd, ExistsLooksAtTheUnitFolder) {
    // PATH now holds nothing but the temporary folder, so no systemctl can be found there: Exists
    // still answers, while Status fails.
    setenv("PATH", dir_.path().c_str(), 1);
    EXPECT_FALSE(svc::Exists("Ranvex"));
    auto st = make().Status();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ranvex::ErrorKind::NotFound);

    WriteFile(dir_.path() / "Ranvex.service", "[Service]\nExecStart=/bin/true\n");
    EXPECT_TRUE(svc::Exists("Ranvex"));
    std::filesystem::remove(dir_.path() / "Ranvex.service");
    // The target is never created, so the link dangles; a check that follows links would report no
    // service here.
    std::filesystem::create_symlink(dir_.path() / "elsewhere.service", dir_.path() / "Ranvex.service");
    EXPECT_TRUE(svc::Exists("Ranvex"));
    EXPECT_FALSE(svc::Exists("Other"));
}

TEST_F(ServiceFakeSystemd, UnitPassesSystemdAnalyzeVerify) {
    RANVEX_REQUIRE_PEER(access("/usr/bin/systemd-analyze", X_OK) == 0) << "systemd-analyze not installed";
    // The unit names an executable that exists, so verify can check it.
    std::filesystem::path exe = dir_.path() / "bin dir" / "ranvex";
    // The executable and the working directory both lie under names with a space, so the real
    // parser also checks the quoting.
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file("/bin/true", exe);
    svc::Config c{"Ranvex", "Ranvex", "采集服务程序，用户对各类设备进行数据采集", exe.string(), {},
                  (dir_.path() / "root dir").string()};
    std::filesystem::create_directories(c.working_directory);
    auto s = svc::Service::New(nullptr, c).value();
    ASSERT_TRUE(s.Install());
    auto r = svc::RunCommand({"/usr/bin/systemd-analyze", "verify", (dir_.path() / "Ranvex.service").string()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_status, 0) << r->output;
    // verify can print a complaint and still exit with 0, so its output must not name this unit
    // either; lines about other units are let through.
    EXPECT_EQ(r->output.find("Ranvex.service:"), std::string::npos) << r->output;
}

TEST(ServiceRunCommand, CapturesOutputAndStatus) {
    auto r = svc::RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_status, 3);
    // Both streams end up in one string, in the order they were written.
    EXPECT_EQ(r->output, "out\nerr\n");
    // Arguments reach the program as they are, no shell in between.
    auto literal = svc::RunCommand({"printf", "%s|", "a b", "$HOME", ";ls"});
    // printf repeats its format for every argument, so three arguments give three fields, each
    // ending in a bar; a shell would have expanded $HOME and run ls.
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->output, "a b|$HOME|;ls|");
    auto missing = svc::RunCommand({"/nonexistent/program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ranvex::ErrorKind::NotFound);
}

TEST(ServiceStartedBy, FollowsInvocationId) {
    // Removed first because systemd sets this variable for the processes of a unit, and the tests
    // may themselves run under one.
    unsetenv("INVOCATION_ID");
    EXPECT_FALSE(svc::StartedByServiceManager());
    setenv("INVOCATION_ID", "0123456789abcdef", 1);
    EXPECT_TRUE(svc::StartedByServiceManager());
    unsetenv("INVOCATION_ID");
}

// Counts the calls Run makes; the counters are atomic because Run works on the runner thread while
// the test thread polls them.
struct Recorder : svc::Interface {
    std::atomic<int> starts{0}, stops{0};
    ranvex::Result<void> Start() override {
        ++starts;
        return {};
    }
    ranvex::Result<void> Stop() override {
        ++stops;
        return {};
    }
};

TEST(ServiceSignals, EverySubscriberSeesTheSignalAndRunReturns) {
    Recorder program;
    auto s = svc::Service::New(&program, svc::Config{"Ranvex", "Ranvex", "", "", {}}).value();
    // A second subscriber beside the one Run makes, there before the signal is sent: Run taking
    // the signal must not use it up for others.
    auto other = svc::NotifySignals(1);
    std::atomic<bool> done{false};
    std::thread runner([&] {
        EXPECT_TRUE(s.Run());
        done = true;
    });
    // Run subscribes before calling Start; once Start ran the signal can be sent.
    ranvex::testing::WaitFor([&] { return program.starts != 0; }, std::chrono::seconds(10), std::chrono::milliseconds(5));
    ASSERT_EQ(program.starts, 1);
    kill(getpid(), SIGTERM);
    runner.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(program.stops, 1);
    auto seen = other->WaitFor(std::chrono::seconds(10));
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, SIGTERM);
    EXPECT_STREQ(svc::SignalName(SIGTERM), "terminated");
    EXPECT_STREQ(svc::SignalName(SIGINT), "interrupt");
}

// A hang-up would end the process at once by default; it ends the run as SIGTERM does.
TEST(ServiceSignals, HangUpIsTakenAsTerminate) {
    // Has to come before the kill, since an unhandled SIGHUP ends the test process.
    auto sub = svc::NotifySignals(1);
    kill(getpid(), SIGHUP);
    auto seen = sub->WaitFor(std::chrono::seconds(10));
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, SIGTERM);
}

// A thread that ends its own owner hands itself over and runs on to its end; it is joined
// later, so dropping its handle does not end the process.
TEST(JoinLater, TakesOverAThreadFromItself) {
    std::atomic<int> handedOver{0};
    for (int i = 0; i < 3; ++i) {
        std::promise<std::thread> self;
        // The thread gets its own handle through the promise, because the handle is not there to
        // pass until the constructor has returned. It cannot join itself, and destroying a
        // joinable std::thread calls std::terminate, so JoinLater has to take the handle over.
        std::thread t([got = self.get_future(), &handedOver]() mutable {
            svc::JoinLater(got.get());
            ++handedOver;
        });
        self.set_value(std::move(t));
    }
    // Counted after JoinLater returns, so reaching 3 shows that no call blocked on the thread it
    // was made from.
    EXPECT_TRUE(ranvex::testing::WaitFor([&] { return handedOver.load() == 3; }));
    svc::JoinLater(std::thread());  // nothing to join: ignored
}

}  // namespace
