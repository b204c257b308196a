#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "task/monitor.h"
#include "task/task_fixture.h"

namespace ranvex::testing {
namespace {

using namespace std::chrono_literals;
using task::HandleTaskEdit;
using task::TaskEdit;

class MonitorTest : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        options.Sleep = [this](std::chrono::milliseconds d) {
            {
                std::lock_guard lock(sleepMu);
                sleeps.push_back(d);
            }
            std::this_thread::sleep_for(1ms);
        };
    }
    // A running Modbus instance whose object takes no notice of stop orders until released.
    std::shared_ptr<FakeInstance> startIgnoringStop(const std::string& code) {
        AddPi(code, "modbus");
        HandleTaskEdit({"modbus", "startPi", code}, options);
        auto running = WaitRunning(code);
        if (!running) return nullptr;
        running->IgnoreStop = true;
        if (!WaitFor([&] { return running->LoopEntered.load(); })) return nullptr;
        return running;
    }
    std::size_t sleepCount() {
        std::lock_guard lock(sleepMu);
        return sleeps.size();
    }
    std::size_t logCount() {
        std::lock_guard lock(logs().mu);
        return logs().entries.size();
    }
    bool logged(const std::string& line, const std::string& error = "") {
        std::lock_guard lock(logs().mu);
        for (const auto& [msg, fields] : logs().entries)
            if (msg == line && (error.empty() || fields.value("error", "").find(error) != std::string::npos))
                return true;
        return false;
    }

    task::MonitorOptions options;
    std::mutex sleepMu;
    std::vector<std::chrono::milliseconds> sleeps;  // guarded by sleepMu
};

TEST_F(MonitorTest, EmptyQueueSleepsOneSecondAtATimeAndLogsNothing) {
    task::EditQueue q;
    int rounds = 0;
    options.KeepRunning = [&] { return rounds++ < 3; };
    task::MonitorTaskEdit(q, options);
    EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{1s, 1s, 1s}));
    EXPECT_EQ(logCount(), 0u);
}

TEST_F(MonitorTest, LoopHandlesQueuedOrdersOneAfterTheOther) {
    AddPi("A", "modbus");
    AddPi("B", "snmp");
    task::EditQueue q;
    EXPECT_TRUE(q.Send({"modbus", "startPi", "A"}));
    EXPECT_TRUE(q.Send({"snmp", "startPi", "B"}));
    EXPECT_TRUE(q.Send({"modbus", "noSuchOrder", "A"}));
    options.KeepRunning = [&] { return q.Size() > 0; };
    task::MonitorTaskEdit(q, options);
    EXPECT_TRUE(WaitRunning("A"));
    EXPECT_TRUE(WaitRunning("B"));
    EXPECT_EQ(sleepCount(), 0u);
    EXPECT_EQ(logCount(), 0u);
}

TEST_F(MonitorTest, StopOrderStopsOnlyTheInstanceOfThatWordAndCode) {
    AddPi("A", "modbus");
    AddDevice("A1", "A");
    HandleTaskEdit({"modbus", "startPi", "A"}, options);
    auto a = WaitRunning("A");
    ASSERT_TRUE(a);
    std::size_t before = logCount();

    for (TaskEdit noop : {TaskEdit{"snmp", "stopPi", "A"}, TaskEdit{"Modbus", "stopPi", "A"},
                          TaskEdit{"modbus", "stopPi", "Z"}, TaskEdit{"modbus", "StopPi", "A"}}) {
        HandleTaskEdit(noop, options);
        EXPECT_FALSE(a->StopRequested()) << noop.Protocol << " " << noop.Type << " " << noop.Code;
    }
    EXPECT_EQ(logCount(), before);

    HandleTaskEdit({"modbus", "stopPi", "A"}, options);
    EXPECT_TRUE(WaitFor([] { return task::AllRegistriesEmpty(); }));
    EXPECT_EQ(protocol::FindDevice("A1"), nullptr);
}

TEST_F(MonitorTest, StartOrders) {
    AddPi("A", "modbus");
    AddPi("OFF", "modbus", 0);

    HandleTaskEdit({"modbus", "startPi", "A"}, options);
    auto a = WaitRunning("A");
    ASSERT_TRUE(a);
    HandleTaskEdit({"modbus", "startPi", "A"}, options);  // runs already: nothing at all
    EXPECT_EQ(RunningFake("A"), a);
    EXPECT_EQ(logCount(), 0u);

    HandleTaskEdit({"modbus", "startPi", "OFF"}, options);
    EXPECT_TRUE(logged("协议实例配置还未启用，无法启动采集"));
    EXPECT_EQ(task::FindRunning("OFF"), nullptr);

    HandleTaskEdit({"modbus", "startPi", "nope"}, options);
    EXPECT_TRUE(logged("启动协议实例采集时查询协议实例数据发生异常", "not found"));

    // The stored word chooses the driver; the running code is still not started twice.
    HandleTaskEdit({"iec104", "startPi", "A"}, options);
    EXPECT_TRUE(logged("协议实例(code=A)正在运行，此协议实例的任务不再重复启动"));
    EXPECT_EQ(RunningFake("A"), a);
}

TEST_F(MonitorTest, RestartOfARunningInstanceStartsANewObjectOnceTheOldHasEnded) {
    AddPi("A", "modbus");
    AddDevice("A1", "A");
    HandleTaskEdit({"modbus", "startPi", "A"}, options);
    auto old = WaitRunning("A");
    ASSERT_TRUE(old);

    HandleTaskEdit({"modbus", "restartPi", "A"}, options);
    EXPECT_TRUE(old->StopRequested());
    auto fresh = WaitReplaced("A", old);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(WaitFor([] { return protocol::FindDevice("A1") != nullptr; }));
    EXPECT_LE(sleepCount(), 60u);
}

TEST_F(MonitorTest, RestartOrders) {
    AddPi("B", "snmp");
    HandleTaskEdit({"snmp", "restartPi", "B"}, options);  // not running: started at once
    EXPECT_TRUE(task::RegistryOf(models::config::kSnmp)->Has("B"));

    HandleTaskEdit({"Snmp", "restartPi", "B"}, options);  // unknown word: nothing
    auto b = WaitRunning("B");
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->StopRequested());

    // Disabled in the store while running: stopped, and it stays stopped.
    ASSERT_TRUE(svc().ProtocolInstanceService.SetStateByCode("B", 0));
    HandleTaskEdit({"snmp", "restartPi", "B"}, options);
    EXPECT_TRUE(WaitFor([&] { return logged("协议实例配置还未启用，无法启动采集"); }));
    EXPECT_FALSE(task::RegistryOf(models::config::kSnmp)->Has("B"));
}

// An object that does not end in time is never joined by a second one of its code: the wait
// is logged, and the new object starts when the old one has ended, however late.
TEST_F(MonitorTest, RestartOfAnObjectThatDoesNotEndSaysSoAndStartsOnceItEnds) {
    auto a = startIgnoringStop("A");
    ASSERT_TRUE(a);

    options.RestartNotice = 50ms;
    task::EditQueue q;
    EXPECT_TRUE(q.Send({"modbus", "restartPi", "A"}));
    EXPECT_TRUE(q.Send({"modbus", "restartPi", "A"}));  // waits as one with the first
    const std::string waiting = "协议实例(code=A)停止后仍未结束，将在其结束后重新启动";
    const auto until = std::chrono::steady_clock::now() + 20s;
    options.KeepRunning = [&] { return !logged(waiting) && std::chrono::steady_clock::now() < until; };
    task::MonitorTaskEdit(q, options);  // its turns on the empty queue look at the waiting restarts
    ASSERT_TRUE(logged(waiting)) << logs().All();
    EXPECT_EQ(task::PendingRestarts(), 1u);
    EXPECT_EQ(RunningFake("A"), a);
    EXPECT_FALSE(logged("协议实例(code=A)正在运行，此协议实例的任务不再重复启动"));

    a->Release();
    auto fresh = WaitReplaced("A", a);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(task::PendingRestarts(), 0u);
    task::LogLateRestarts(0ms);  // nothing waits any longer: no second notice
    std::lock_guard lock(logs().mu);
    int notices = 0;
    for (const auto& e : logs().entries) notices += e.first == waiting;
    EXPECT_EQ(notices, 1);
}

// The latest order wins: a stop after a restart that still waits leaves the instance stopped.
TEST_F(MonitorTest, StopAfterAPendingRestartKeepsTheInstanceStopped) {
    auto a = startIgnoringStop("A");
    ASSERT_TRUE(a);
    HandleTaskEdit({"modbus", "restartPi", "A"}, options);
    HandleTaskEdit({"modbus", "stopPi", "A"}, options);
    EXPECT_EQ(task::PendingRestarts(), 0u);
    a->Release();
    // Once the old object's job has ended, nothing has started in its place.
    EXPECT_TRUE(WaitFor([] { return task::AllRegistriesEmpty() && global::WorkerPool()->Running() == 0; }));
    EXPECT_EQ(task::FindRunning("A"), nullptr);
}

// A start that comes while a stopped object is still ending is not lost: it takes effect once
// that object has ended, and a later stop still wins over it.
TEST_F(MonitorTest, StartWhileTheStoppedObjectStillEndsStartsOnceItHasEnded) {
    auto a = startIgnoringStop("A");
    ASSERT_TRUE(a);
    HandleTaskEdit({"modbus", "stopPi", "A"}, options);
    HandleTaskEdit({"modbus", "startPi", "A"}, options);
    EXPECT_EQ(task::PendingRestarts(), 1u);
    EXPECT_EQ(RunningFake("A"), a);
    a->Release();
    auto fresh = WaitReplaced("A", a);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(task::PendingRestarts(), 0u);

    fresh->IgnoreStop = true;
    ASSERT_TRUE(WaitFor([&] { return fresh->LoopEntered.load(); }));
    HandleTaskEdit({"modbus", "stopPi", "A"}, options);
    HandleTaskEdit({"modbus", "startPi", "A"}, options);
    HandleTaskEdit({"modbus", "stopPi", "A"}, options);
    EXPECT_EQ(task::PendingRestarts(), 0u);
    fresh->Release();
    EXPECT_TRUE(WaitFor([] { return task::AllRegistriesEmpty() && global::WorkerPool()->Running() == 0; }));
    EXPECT_EQ(task::FindRunning("A"), nullptr);
}

// A start waiting for a slow object builds its own once that object has ended; an order that
// comes while it builds (its store reads, its objects) is handled at once and wins: a stop
// leaves nothing running, a restart makes a new start read the store again.
TEST_F(MonitorTest, OrderWhileAWaitingStartBuildsItsObjectWins) {
    struct Case {
        const char* name;
        const char* order;
        bool runs;  // an object runs at the end, built after the order
    };
    for (const Case c : {Case{"stop", "stopPi", false}, Case{"restart", "restartPi", true}}) {
        SCOPED_TRACE(c.name);
        const std::string code = std::string("W") + c.order;
        auto old = startIgnoringStop(code);
        ASSERT_TRUE(old);
        HandleTaskEdit({"modbus", "stopPi", code}, options);
        HandleTaskEdit({"modbus", "startPi", code}, options);
        ASSERT_EQ(task::PendingRestarts(), 1u);

        auto gate = std::make_shared<BuildGate>();
        ASSERT_TRUE(task::RegisterDriver("modbus", GatedFakeDriver(gate)));
        old->Release();
        ASSERT_TRUE(gate->WaitArrived(1));  // on the ended object's task

        auto row = svc().ProtocolInstanceService.QueryByCode(code);
        ASSERT_TRUE(row);
        row->Name = "renamed";
        ASSERT_TRUE(svc().ProtocolInstanceService.Update(*row));
        auto handled = std::async(std::launch::async, [&] { HandleTaskEdit({"modbus", c.order, code}, options); });
        EXPECT_EQ(handled.wait_for(10s), std::future_status::ready) << "the order waited for the start under way";
        gate->Open();
        handled.wait();

        if (c.runs) {
            std::shared_ptr<FakeInstance> fresh;
            EXPECT_TRUE(WaitFor([&] {
                fresh = RunningFake(code);
                return fresh && fresh->IsRunning();
            }));
            ASSERT_TRUE(fresh);
            EXPECT_EQ(fresh->Name, "renamed");
            EXPECT_EQ(gate->Arrived(), 2);
        } else {
            EXPECT_TRUE(WaitFor([] { return task::AllRegistriesEmpty() && global::WorkerPool()->Running() == 0; }));
            EXPECT_EQ(task::FindRunning(code), nullptr);
        }
        EXPECT_EQ(task::PendingRestarts(), 0u);
        ASSERT_TRUE(task::RegisterDriver("modbus", FakeDriver()));
        if (auto f = RunningFake(code)) f->Stop();
        ASSERT_TRUE(WaitFor([] { return task::AllRegistriesEmpty(); }));
    }
}

// A start order that comes while a start of its code is under way on another thread is taken
// as that start: it reads nothing (a row gone from the store would say so) and logs nothing,
// and one object runs once the start under way has built it.
TEST_F(MonitorTest, StartWhileAStartOfTheCodeIsUnderWayIsTakenAsThatStart) {
    struct Case {
        const char* name;
        bool afterOldEnd;  // the start waited for the old object's end; else the start-up's start
    };
    for (const Case c : {Case{"waiting start after the old end", true}, Case{"start-up start", false}}) {
        SCOPED_TRACE(c.name);
        const std::string code = c.afterOldEnd ? "WAIT" : "BOOT";
        auto gate = std::make_shared<BuildGate>();
        std::future<void> startUp;
        if (c.afterOldEnd) {
            auto old = startIgnoringStop(code);
            ASSERT_TRUE(old);
            HandleTaskEdit({"modbus", "restartPi", code}, options);
            ASSERT_TRUE(task::RegisterDriver("modbus", GatedFakeDriver(gate)));
            old->Release();
        } else {
            AddPi(code, "modbus");
            ASSERT_TRUE(task::RegisterDriver("modbus", GatedFakeDriver(gate)));
            startUp = std::async(std::launch::async, [] { task::StartTask(); });
        }
        ASSERT_TRUE(gate->WaitArrived(1));  // the stored row is read, the build waits
        const std::size_t before = logCount();

        HandleTaskEdit({"modbus", "startPi", code}, options);
        ASSERT_TRUE(svc().ProtocolInstanceService.Delete(code));
        HandleTaskEdit({"modbus", "startPi", code}, options);
        EXPECT_EQ(logCount(), before) << logs().All();
        EXPECT_EQ(task::PendingRestarts(), 0u);

        gate->Open();
        if (startUp.valid()) startUp.get();
        auto fresh = WaitRunning(code);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(gate->Arrived(), 1);
        EXPECT_EQ(RunningFake(code), fresh);
        EXPECT_FALSE(logged("协议实例(code=" + code + ")正在运行，此协议实例的任务不再重复启动"));
        ASSERT_TRUE(task::RegisterDriver("modbus", FakeDriver()));
        fresh->Stop();
        ASSERT_TRUE(WaitFor([] { return task::AllRegistriesEmpty(); }));
    }
}

// The monitor does not wait for a device's collection under way: among refreshes of devices
// whose collections do not end (a silent peer), a stop and a start take effect at once, no
// order is lost, and each device takes its new configuration when its collection ends.
TEST_F(MonitorTest, OrdersAmongRefreshesOfCollectingDevicesTakeEffectAtOnce) {
    AddPi("M", "modbus");
    std::vector<std::string> codes;
    for (int i = 1; i <= 6; ++i) {
        codes.push_back("M" + std::to_string(i));
        AddDevice(codes.back(), "M");
    }
    AddPi("B", "bacnet");
    AddDevice("B1", "B");
    AddPi("S", "snmp");
    HandleTaskEdit({"modbus", "startPi", "M"}, options);
    HandleTaskEdit({"bacnet", "startPi", "B"}, options);
    ASSERT_TRUE(WaitRunning("M"));
    ASSERT_TRUE(WaitRunning("B"));

    std::vector<std::shared_ptr<FakeDevice>> collecting;
    for (const auto& code : codes) {
        auto d = std::dynamic_pointer_cast<FakeDevice>(protocol::FindDevice(code));
        ASSERT_TRUE(d);
        ASSERT_TRUE(d->TryBeginCollect());
        collecting.push_back(d);
        auto row = svc().DeviceService.QueryByCode(code);
        ASSERT_TRUE(row);
        row->Name = "new-" + code;
        ASSERT_TRUE(svc().DeviceService.Update(*row));
    }
    task::EditQueue q;
    std::atomic<bool> done{false};
    options.KeepRunning = [&] { return !done.load(); };
    std::thread monitor([&] { task::MonitorTaskEdit(q, options); });
    struct Join {
        std::atomic<bool>& done;
        std::thread& t;
        ~Join() {
            done = true;
            t.join();
        }
    } join{done, monitor};
    // Ends before the monitor is joined, also when an assertion leaves early.
    struct EndCollections {
        std::vector<std::shared_ptr<FakeDevice>>& devices;
        ~EndCollections() {
            for (auto& d : devices) d->EndCollect();
        }
    } endCollections{collecting};

    auto sent = std::async(std::launch::async, [&] {
        for (const auto& code : codes) EXPECT_TRUE(q.Send({"", "refreshDeviceConfig", code}));
        EXPECT_TRUE(q.Send({"bacnet", "stopPi", "B"}));
        EXPECT_TRUE(q.Send({"snmp", "startPi", "S"}));
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(q.Send({"", "refreshDeviceConfig", codes[i % codes.size()]}));
    });
    EXPECT_EQ(sent.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(WaitFor([] { return !task::RegistryOf(models::config::kBacnet)->Has("B"); }));
    EXPECT_TRUE(WaitRunning("S"));
    EXPECT_TRUE(WaitFor([&] { return q.Size() == 0; }));
    for (const auto& d : collecting) EXPECT_EQ(d->DeviceRow()->Name, "dev-" + d->DeviceRow()->Code);

    for (auto& d : collecting) d->EndCollect();
    collecting.clear();
    for (const auto& code : codes) {
        auto d = protocol::FindDevice(code);
        ASSERT_TRUE(d);
        EXPECT_EQ(std::dynamic_pointer_cast<FakeDevice>(d)->DeviceRow()->Name, "new-" + code);
    }
}

TEST_F(MonitorTest, RefreshOfARunningDeviceRestartsItsPushUnderTheNewPushType) {
    // The device keeps pushing until TearDown ends it, after this body's locals are gone: the
    // hook holds what it writes to.
    struct Pushed {
        std::mutex mu;
        std::vector<std::string> bodies;  // guarded by mu
    };
    auto seen = std::make_shared<Pushed>();
    protocol::base::SetSendData([seen](const std::string& code, const std::string& body) {
        std::lock_guard lock(seen->mu);
        if (code == "D1") seen->bodies.push_back(body);
    });
    AddPi("A", "modbus");
    AddDevice("D1", "A", 1, 0);  // no periodic push
    HandleTaskEdit({"modbus", "startPi", "A"}, options);
    ASSERT_TRUE(WaitRunning("A"));
    auto d1 = std::dynamic_pointer_cast<FakeDevice>(protocol::FindDevice("D1"));
    ASSERT_TRUE(d1);
    d1->Set("p1", "5");
    {
        std::lock_guard lock(seen->mu);
        EXPECT_TRUE(seen->bodies.empty());
    }

    auto row = svc().DeviceService.QueryByCode("D1");
    ASSERT_TRUE(row);
    row->PushType = 1;
    row->PushPeriod = 100;
    ASSERT_TRUE(svc().DeviceService.Update(*row));
    HandleTaskEdit({"", "refreshDeviceConfig", "D1"}, options);

    EXPECT_EQ(d1->DeviceRow()->PushType, 1);
    EXPECT_EQ(d1->Inits(), 2);
    auto now = d1->GetDataMap();
    ASSERT_TRUE(now);
    EXPECT_TRUE(now->empty());
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lock(seen->mu);
        return seen->bodies.size() >= 2;
    }));
    EXPECT_TRUE(logged("完成刷新设备(code=D1)配置"));
}

TEST_F(MonitorTest, RefreshOfADeviceThatDoesNotRunAddsItToItsRunningInstance) {
    AddPi("A", "modbus", 1, 250);
    AddDevice("D1", "A");
    AddPi("B", "snmp", 0);
    HandleTaskEdit({"modbus", "startPi", "A"}, options);
    auto a = WaitRunning("A");
    ASSERT_TRUE(a);
    AddDevice("D2", "A");
    AddDevice("OFF", "A", 0);
    AddDevice("B1", "B");
    std::size_t before = logCount();

    HandleTaskEdit({"", "refreshDeviceConfig", "OFF"}, options);  // disabled
    HandleTaskEdit({"", "refreshDeviceConfig", "B1"}, options);   // its instance does not run
    EXPECT_EQ(logCount(), before);
    EXPECT_EQ(protocol::FindDevice("OFF"), nullptr);
    EXPECT_EQ(protocol::FindDevice("B1"), nullptr);

    HandleTaskEdit({"", "refreshDeviceConfig", "D2"}, options);
    auto d2 = std::dynamic_pointer_cast<FakeDevice>(protocol::FindDevice("D2"));
    ASSERT_TRUE(d2);
    EXPECT_EQ(d2->PiCode, "A");
    EXPECT_EQ(d2->Period, 250);
    EXPECT_EQ(d2->Inits(), 1);
    EXPECT_EQ(a->Devices().size(), 2u);

    HandleTaskEdit({"", "refreshDeviceConfig", "ghost"}, options);
    EXPECT_TRUE(logged("刷新设备配置(code=ghost)时查询设备数据发生异常", "not found"));
}

TEST_F(MonitorTest, RefreshOfADeviceWithUnreadableThresholdsAddsNothing) {
    BreakThresholdsOf("D2");
    AddPi("A", "modbus", 1, 250);
    AddDevice("D1", "A");
    HandleTaskEdit({"modbus", "startPi", "A"}, options);
    auto a = WaitRunning("A");
    ASSERT_TRUE(a);
    AddDevice("D2", "A");

    HandleTaskEdit({"", "refreshDeviceConfig", "D2"}, options);
    EXPECT_EQ(protocol::FindDevice("D2"), nullptr);
    EXPECT_EQ(a->Devices().size(), 1u);
    EXPECT_TRUE(logged("刷新设备配置(code=D2)的阈值配置发生异常，此设备的配置失败", "threshold table unreadable"));
}

}  // namespace
}  // namespace ranvex::testing
