// The instance's loop and write path against the device emulator on a pseudo-terminal pair.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "global/worker_pool.h"
#include "models/common/request.h"
#include "peers/modbus/peer_process.h"
#include "peers/modbus/pty_pair.h"
#include "protocol/device_registry.h"
#include "protocol/dianzong/dianzong_instance.h"
#include "support/log_capture.h"
#include "support/wait_for.h"

namespace ranvex::protocol::dianzong {
namespace {

using models::config::Device;
using models::config::Point;
using testpeers::PeerProcess;
using testpeers::PtyPair;
using namespace std::chrono_literals;

// The macro must expand to a string literal, since the script's path is joined to it by literal
// concatenation.
const std::string kEmulator = RANVEX_TEST_SOURCE_DIR "/peers/dianzong/device_emulator.py";

// Address 1 and 2 answer CID2 42 and take any command with CID2 45; address 9 is absent.
const char* kConfig = R"({"devices": {
  "1": {"commands": {"42": {"info": "0102"}, "45:*": {}}},
  "2": {"commands": {"42": {"info": "0A0B"}, "45:*": {}}}}})";

// Start and Length count bytes of the answer's INFO, and DataType 18 reads one byte as an unsigned
// number. Address 1 answers 0102, so start 0 gives "1" and start 1 gives "2". The points these
// tests write to carry ObjectType "1".
Point pt(std::string code, std::string cid2, std::int64_t start, std::string objectType = "") {
    Point p;
    p.Code = std::move(code);
    p.Ver = "21";
    p.Cid1 = "40";
    p.Function = std::move(cid2);
    p.Start = start;
    p.Length = 1;
    p.DataType = 18;
    p.ObjectType = std::move(objectType);
    return p;
}

std::shared_ptr<DianzongDevice> device(std::string code, std::string slave, std::vector<Point> points,
                                       std::int64_t offlineCycles = 0) {
    Device d;
    d.Code = code;
    d.Name = code;
    d.SlaveId = std::move(slave);
    d.State = 1;
    d.OfflineDurationCycle = offlineCycles;
    return std::make_shared<DianzongDevice>("DZ", d, 100, std::move(points));
}

// Timeout is in milliseconds and lies above the floor of 100 that ResponseTimeout applies, so 300
// is used as it stands.
std::shared_ptr<DianzongInstance> instance(std::string port, DianzongInstance::DeviceList devices,
                                           std::int64_t period = 100) {
    auto in = std::make_shared<DianzongInstance>(std::move(devices));
    in->Name = "dz";
    in->Code = "DZ";
    in->Port = std::move(port);
    in->Timeout = 300;
    in->Period = period;
    return in;
}

using ranvex::testing::CapturedLog;
using ranvex::testing::WaitFor;

// Runs an instance on a thread of its own, as the worker pool would.
class Running {
public:
    explicit Running(std::shared_ptr<DianzongInstance> in) : in_(std::move(in)) {
        thread_ = std::thread([this] {
            // The exits are counted, not flagged, so that a test can tell one call of the callback
            // from two.
            in_->Run([this] { exits_++; });
            // Set after Run has returned, so a join that follows the flag has next to nothing left
            // to wait for.
            ended_ = true;
        });
    }
    ~Running() { StopAndJoin(); }
    int Exits() const { return exits_; }
    // Returns false, with the thread still joinable, when Run does not end within the limit; tests
    // assert on the result so that a hanging loop is reported.
    bool StopAndJoin(std::chrono::milliseconds limit = 15s) {
        // After a test has joined the thread itself, the destructor's call ends here without a
        // second Stop.
        if (!thread_.joinable()) return true;
        in_->Stop();
        // std::thread::join takes no time limit, so the flag is polled first and the join follows
        // only once it is set.
        bool ended = WaitFor([&] { return ended_.load(); }, limit);
        if (ended) thread_.join();
        return ended;
    }

private:
    std::shared_ptr<DianzongInstance> in_;
    std::atomic<int> exits_{0};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// Brings the device side up in a fixed order: terminal pair, configuration file, process, READY
// line. A failure on the way leaves ready false, and proc may then be null, so a test must assert
// ready before it calls Next.
struct Emulator {
    Emulator() {
        if (!pty.Ready()) return;
        auto dir = std::filesystem::path(pty.A()).parent_path();
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the emulator starts and reads the file.
        std::ofstream(dir / "device.json") << kConfig;
        proc = std::make_unique<PeerProcess>(std::vector<std::string>{
            "/usr/bin/python3", kEmulator, "--port", pty.B(), "--config", (dir / "device.json").string()});
        ready = proc->WaitFor("READY").has_value();
    }
    // The next command the emulator received with that CID2, skipping others.
    std::optional<std::string> Next(const std::string& prefix, std::chrono::milliseconds limit = 15s) {
        return proc->WaitFor(prefix, limit);
    }
    // Declared before proc, so it is destroyed after it: the emulator's process object goes first,
    // while the terminal pair still exists.
    PtyPair pty;
    std::unique_ptr<PeerProcess> proc;
    bool ready = false;
};

// Builds a write request from nested lists. A device named twice stays two entries, which is what
// the test of duplicate commands needs.
models::common::WriteDataParams writes(std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> devs) {
    models::common::WriteDataParams p;
    p.PiCode = "DZ";
    for (auto& [code, values] : devs) {
        models::common::DeviceValueParam d;
        d.DeviceCode = code;
        for (auto& [pc, v] : values) d.PointValues.push_back({pc, v});
        p.DeviceValues.push_back(std::move(d));
    }
    return p;
}

class DianzongInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pool is global and outlives a test, so it is installed by the first test that finds
        // none and then shared.
        if (!global::WorkerPool()) global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(64));
    }
};

// Address 2 answers 0A0B, so its byte 1 reads as "11". The write below also names D9, which the
// instance does not have; that adds no error text to the answer.
TEST_F(DianzongInstanceTest, PollsTwoAddressesAndSendsEachCommandOnce) {
    Emulator em;
    ASSERT_TRUE(em.ready);
    Point formula = pt("scaled", "45", 0, "1");
    formula.ValueFormula = "(${value}+1).toString(16)";  // no write formula: the read formula serves
    auto d1 = device("D1", "1", {pt("a", "42", 0), pt("b", "42", 1), pt("sw1", "45", 0, "1"), pt("sw2", "45", 0, "1"),
                                 formula});
    auto d2 = device("D2", "2", {pt("c", "42", 1)});
    auto in = instance(em.pty.A(), {d1, d2});
    Running run(in);
    ASSERT_TRUE(WaitFor([&] { return d1->GetData("b") == "2" && d2->GetData("c") == "11"; }));
    EXPECT_EQ(d1->GetData("a").value_or(""), "1");
    EXPECT_NE(FindDevice("D1"), nullptr);

    // Two points with the same command and value, and the device named twice: sent once.
    EXPECT_EQ(in->WriteData(writes({{"D1", {{"sw1", "1"}, {"sw2", "1"}}}, {"D1", {{"sw1", "1"}}}, {"D9", {{"x", "1"}}}})),
              "");
    // The value "1" travels as the whole byte 01. A request with CID2 45 and other data arriving
    // before it would be returned here and fail the comparison.
    EXPECT_EQ(em.Next("REQ 1 40 45").value_or(""), "REQ 1 40 45 01");
    EXPECT_EQ(in->WriteData(writes({{"D1", {{"scaled", "9"}}}})), "");
    // 9 goes through the formula as 9+1 = 10, which is "a" in base 16, and arrives as 0A. A second
    // sending of 01 would have been returned here instead, so this also proves that the duplicates
    // were dropped.
    EXPECT_EQ(em.Next("REQ 1 40 45").value_or(""), "REQ 1 40 45 0A");
    EXPECT_EQ(in->QueuedCommands(), 0u);

    ASSERT_TRUE(run.StopAndJoin());
    EXPECT_EQ(run.Exits(), 1);
    EXPECT_EQ(FindDevice("D1"), nullptr);
    EXPECT_EQ(FindDevice("D2"), nullptr);
}

TEST_F(DianzongInstanceTest, LineLostAfterAFailedDeviceIsReopenedBeforeTheNext) {
    CapturedLog cap;
    Emulator em;
    ASSERT_TRUE(em.ready);
    // Address 9 is not in the emulator's configuration, so this device gets no answer. It stands
    // first in the list so that its failure comes before the exchange with D1.
    auto silent = device("D9", "9", {pt("a", "42", 0)}, 5);
    auto d1 = device("D1", "1", {pt("a", "42", 0)}, 5);
    auto in = instance(em.pty.A(), {silent, d1});
    Running run(in);
    ASSERT_TRUE(WaitFor([&] { return d1->GetData("a") == "1"; }));
    // Reopened after the silent device, the line still serves the next one.
    EXPECT_EQ(cap.log->Count("断线重连发生异常"), 0);

    em.pty.Stop();  // the adapter goes away
    // Two messages are awaited, not one, to show that the loop goes on trying after a failed
    // reconnection.
    ASSERT_TRUE(WaitFor([&] { return cap.log->Count("协议实例dz, code=DZ进行电总协议断线重连发生异常，重连失败") >= 2; }));
    ASSERT_TRUE(run.StopAndJoin());
}

TEST_F(DianzongInstanceTest, MissingPortRetriesEveryPeriodAndCountsDevicesOffline) {
    CapturedLog cap;
    auto d1 = device("D1", "1", {pt("a", "42", 0)}, 2);
    auto d2 = device("D2", "2", {pt("b", "42", 0)}, 2);
    auto in = instance("/nonexistent/ttyRANVEX", {d1, d2}, 200);
    Running run(in);
    ASSERT_TRUE(WaitFor([&] { return d1->GetData("__STATE__") == "0" && d2->GetData("__STATE__") == "0"; }));
    // A snapshot: the loop is still running and may log more failures while the lines below are
    // checked.
    const int failures = cap.log->Count("协议实例dz, code=DZ使用串口/nonexistent/ttyRANVEX进行电总协议连接失败");
    EXPECT_GE(failures, 3);  // offline after the third failed cycle (exact counting: the device test)
    // The first attempt is not a retry, so n failures come with at least n-1 retry messages; the
    // next retry may not have been logged yet.
    EXPECT_GE(cap.log->Count("协议实例dz, code=DZ开始重试使用串口/nonexistent/ttyRANVEX进行电总协议连接"), failures - 1);
    EXPECT_EQ(cap.log->Count("dianzong发送的报文"), 0);
    ASSERT_TRUE(run.StopAndJoin());
    // The port was never opened, and closing at the end of Run must not report an error for that.
    EXPECT_EQ(cap.log->Count("执行结束后关闭连接发生异常"), 0);
}

TEST_F(DianzongInstanceTest, StopDuringTheSleepEndsAtOnceAndDropsWaitingCommands) {
    Emulator em;
    ASSERT_TRUE(em.ready);
    auto d1 = device("D1", "1", {pt("a", "42", 0), pt("sw", "45", 0, "1")});
    // With this period the loop sleeps far longer than the 10 s the stop is given, so the test
    // passes only if Stop interrupts the sleep.
    auto in = instance(em.pty.A(), {d1}, 600000);
    Running run(in);
    // A stored __TIME__ shows that the first cycle has reached the device, so the write that
    // follows is left for the next one.
    ASSERT_TRUE(WaitFor([&] { return d1->GetData("__TIME__").has_value(); }));
    EXPECT_EQ(in->WriteData(writes({{"D1", {{"sw", "1"}}}})), "");  // waits for the next cycle
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(run.StopAndJoin(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(FindDevice("D1"), nullptr);
    // The emulator outlives the instance, so a command sent during the shutdown would still show
    // up here.
    EXPECT_FALSE(em.Next("REQ 1 40 45", 300ms));
}

TEST_F(DianzongInstanceTest, StopBeforeRunIsNotLost) {
    auto d1 = device("D1", "1", {pt("a", "42", 0)});
    auto in = instance("/nonexistent/ttyRANVEX", {d1});
    in->Stop();
    int exits = 0;
    // Run is called on the test's own thread: if the earlier Stop were forgotten, this call would
    // not return.
    in->Run([&] { exits++; });
    EXPECT_EQ(exits, 1);
    // No state was ever stored, so Run left before it counted a failed connection against the
    // device.
    EXPECT_FALSE(d1->GetData("__STATE__").has_value());
    EXPECT_EQ(FindDevice("D1"), nullptr);
}

// Run is never called here, so nothing drains the queue and QueuedCommands shows exactly what each
// write added.
TEST_F(DianzongInstanceTest, WriteAnswers) {
    auto good = device("G", "7", {pt("sw", "45", 0, "1")});
    Point f = pt("bad", "45", 0, "1");
    f.WriteValueFormula = "throw new Error('x')";
    auto formula = device("F", "7", {f});
    DianzongInstance::DeviceList list{good, formula};
    // Text that is no number, then one below the range 1-254, one above it, and one well past a
    // byte.
    for (const char* slave : {"abc", "0", "255", "300"}) list.push_back(device(std::string("S") + slave, slave, {pt("sw", "45", 0, "1")}));
    auto in = instance("/nonexistent/ttyRANVEX", list);

    for (const char* slave : {"abc", "0", "255", "300"}) {
        const std::string code = std::string("S") + slave;
        EXPECT_EQ(in->WriteData(writes({{code, {{"sw", "1"}}}})),
                  "设备deviceCode=" + code + "配置的电总协议Address(表字段slave_id)错误，应为1-254的值，当前值为" + slave + "\n");
    }
    EXPECT_EQ(in->QueuedCommands(), 0u);
    // Not hexadecimal text: a "~" or CR would put frames of its own on the line.
    for (const char* value : {"~2001", "01\r~", "1.5", "zz"}) {
        EXPECT_EQ(in->WriteData(writes({{"G", {{"sw", value}}}})),
                  "设备(code=G)下点位(code=sw)写入的数据不是十六进制字符，无法作为电总协议的COMMAND INFO发送\n")
            << value;
    }
    EXPECT_EQ(in->QueuedCommands(), 0u);
    // A failing formula refuses its point; the other device's command is still queued.
    EXPECT_EQ(in->WriteData(writes({{"F", {{"bad", "1"}}}, {"G", {{"sw", "1f"}}}})),
              "设备(code=F)下点位(code=bad)写入数据数据使用公式throw new Error('x')进行格式化时发生异常\n");
    // Only G's command counts: the refusal of F produced the text above but did not end the
    // request. Lower-case "1f" is accepted as hexadecimal.
    EXPECT_EQ(in->QueuedCommands(), 1u);
    EXPECT_EQ(in->WriteData(writes({})), "");
}

TEST_F(DianzongInstanceTest, FullQueueWaitsForTheLoopButNotForEver) {
    Emulator em;
    ASSERT_TRUE(em.ready);
    auto d1 = device("D1", "1", {pt("sw", "45", 0, "1")});
    auto in = instance(em.pty.A(), {d1});
    in->WriteQueueWait = 200ms;
    // The values run from 0000 to 03FF, all different, so no command can be taken for a duplicate
    // of another and the queue reaches its full 1024.
    for (int i = 0; i < 1024; ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", i);
        ASSERT_EQ(in->WriteData(writes({{"D1", {{"sw", hex}}}})), "");
    }
    ASSERT_EQ(in->QueuedCommands(), 1024u);
    // Nothing drains the queue (the instance does not run): answered after the bounded wait.
    EXPECT_EQ(in->WriteData(writes({{"D1", {{"sw", "FFFF"}}}})),
              "电总协议实例(code=DZ)的控制指令队列已满，控制指令(Cid1：40, Cid2：45, CommdInfo：FFFF)未能加入队列\n");

    // With the loop running, a waiting write returns once the loop has taken commands.
    in->WriteQueueWait = 60s;
    // The write blocks while the queue is full, so it runs on another thread and leaves this one
    // free to start the loop.
    auto pending = std::async(std::launch::async, [&] { return in->WriteData(writes({{"D1", {{"sw", "ABCD"}}}})); });
    // Still waiting after 100 ms, which shows that the write is held by the full queue and has not
    // been refused.
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    Running run(in);
    EXPECT_EQ(pending.get(), "");
    // The oldest command comes out first.
    EXPECT_EQ(em.Next("REQ 1 40 45").value_or(""), "REQ 1 40 45 0000");
    // The loop sends every waiting command before it looks at the stop again.
    ASSERT_TRUE(run.StopAndJoin(120s));
}

TEST_F(DianzongInstanceTest, ResponseTimeout) {
    DianzongInstance in;
    // Stored values below 100 are raised to 100, zero included; 3000 is kept as it is.
    for (auto [stored, want] : {std::pair{0, 100}, {50, 100}, {3000, 3000}}) {
        in.Timeout = stored;
        EXPECT_EQ(in.ResponseTimeout(), std::chrono::milliseconds(want));
    }
}

}  // namespace
}  // namespace ranvex::protocol::dianzong
