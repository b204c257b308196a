// Writes through running Modbus instances against a pymodbus TCP slave, read back with
// libmodbus, and alarm deletion on a running device.

#include <modbus.h>

#include <chrono>
#include <thread>

#include "api/api_fixture.h"
#include "global/worker_pool.h"
#include "peers/modbus/peer_process.h"
#include "protocol/device_registry.h"
#include "service/alarm/alarm_service.h"
#include "service/config/alarm_threshold_service.h"
#include "service/config/device_service.h"
#include "service/config/point_service.h"
#include "service/config/protocol_instance_service.h"
#include "protocol/modbus/modbus_instance.h"
#include "task/protocol_table.h"
#include "task/task_manager.h"
#include "support/wait_for.h"

namespace ranvex::testing {
namespace {

using namespace std::chrono_literals;


// One holding register of unit 1, read with libmodbus.
std::optional<uint16_t> ReadRegister(int port, int address) {
    // Connects anew on each call. A failed context, connection or read ends as nullopt, which
    // compares unequal to a number, so a polling WaitFor predicate just sees false and tries
    // again.
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == nullptr) return std::nullopt;
    std::optional<uint16_t> out;
    modbus_set_slave(ctx, 1);
    if (modbus_connect(ctx) == 0) {
        uint16_t v = 0;
        // libmodbus returns the number of registers read, or -1 on error, so only a result of
        // exactly 1 makes v a value.
        if (modbus_read_registers(ctx, address, 1, &v) == 1) out = v;
        modbus_close(ctx);
    }
    modbus_free(ctx);
    return out;
}

// Fixture for tests that need a live Modbus slave. gtest builds a new object for each test, so
// peer and port are not shared between tests, while the worker pool, the driver table and the
// device registry are process-wide and have to be undone in TearDown.
class ModbusApiTest : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so the failure has to
        // be checked here before going on.
        if (HasFatalFailure()) return;
        auto ready = peer.WaitFor("READY ");
        ASSERT_TRUE(ready) << "pymodbus slave did not start";
        // "READY " is six characters long, so "READY 5020" leaves "5020" for the port.
        port = std::stoi(ready->substr(6));
        global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(100));
        task::RegisterDriver("modbus", protocol::modbus::ModbusDriver());
    }
    void TearDown() override {
        // Order matters: the instances are stopped and have left their registries before the
        // devices, the driver and the pool they run on are taken away.
        for (const auto& entry : task::ProtocolTable())
            for (auto& [code, r] : entry.Registry->Items()) r->Stop();
        // Stopping is not taken as finished when Stop returns, hence the wait. EXPECT instead of
        // ASSERT lets the rest of the cleanup run even after a timeout.
        EXPECT_TRUE(WaitFor([] { return task::AllRegistriesEmpty(); }));
        protocol::DeviceRegistry().Clear();
        task::UnregisterDriver("modbus");
        global::SetWorkerPool(nullptr);
        ApiTest::TearDown();
    }

    // Stores an instance with one device and the given points, then starts it.
    void StartInstance(const std::string& code, const std::string& device, std::vector<models::config::Point> points) {
        models::config::ProtocolInstance pi;
        pi.Code = code;
        pi.Name = code;
        pi.Protocol = "modbus";
        pi.ModType = "tcp";
        pi.Ip = "127.0.0.1";
        pi.Port = std::to_string(port);
        pi.Timeout = 1000;
        pi.Period = 100;
        pi.State = 1;
        ASSERT_TRUE(service::config::ProtocolInstanceService{}.Add(pi));
        models::config::Device d;
        d.Code = device;
        d.Name = device;
        d.PiCode = code;
        d.SlaveId = "1";
        d.State = 1;
        ASSERT_TRUE(service::config::DeviceService{}.Add(d));
        // The points were passed by value, so the device code and name are filled in here and
        // callers set neither.
        for (auto& p : points) {
            p.DeviceCode = device;
            p.Name = p.Code;
            ASSERT_TRUE(service::config::PointService{}.Add(p));
        }
        // The instance is started from the row read back, so it runs on what the store holds and
        // not on the local pi.
        auto row = service::config::ProtocolInstanceService{}.QueryByCode(code);
        ASSERT_TRUE(row);
        task::startPi(*row);
        // The return of startPi does not count as ready. Tests look up the instance and write to
        // its device, so both must be registered first.
        ASSERT_TRUE(WaitFor([&] { return task::GetProtocolInstance(code) != nullptr; }));
        ASSERT_TRUE(WaitFor([&] { return protocol::FindDevice(device) != nullptr; }));
    }

    // Function "03" is the Modbus code for reading holding registers, the same kind ReadRegister
    // reads. Length 1 makes each point one register.
    static models::config::Point Register(const std::string& code, const std::string& function, int64_t start) {
        models::config::Point p;
        p.Code = code;
        p.Function = function;
        p.Start = start;
        p.Length = 1;
        p.ReadSeparately = true;
        return p;
    }

    static std::string WriteBody(const std::vector<std::tuple<std::string, std::string, std::string, std::string>>& w) {
        nlohmann::json list = nlohmann::json::array();
        // Each tuple becomes one element with one device and one point, in the order given. The
        // extra braces matter: nlohmann reads a list of key/value pairs as an object, and the pair
        // around it makes that object the single entry of an array.
        for (const auto& [pi, device, point, value] : w)
            list.push_back({{"piCode", pi},
                            {"devices", {{{"deviceCode", device}, {"points", {{{"pointCode", point}, {"value", value}}}}}}}});
        return list.dump();
    }

    testpeers::PeerProcess peer{{"/usr/bin/python3", RANVEX_TEST_SOURCE_DIR "/peers/modbus/pymodbus_peer.py", "--mode",
                                 "tcp", "--unit", "1"}};
    // Stays 0 until SetUp has parsed the slave's READY line.
    int port = 0;
};

TEST_F(ModbusApiTest, WriteReachesTheRegister) {
    StartInstance("mb1", "dv1", {Register("w1", "03", 20)});
    // Reading the start value first (1020 at address 20) shows that the later 1234 comes from the
    // write. The 200 answer only says the command was taken, so the register is polled.
    ASSERT_EQ(ReadRegister(port, 20), 1020);
    auto j = Post("/pi/writeData", WriteBody({{"mb1", "dv1", "w1", "1234"}})).Json();
    EXPECT_EQ(j["code"], 200);
    EXPECT_EQ(j["message"], "写入数据指令处理完成，请等待指令执行");
    EXPECT_TRUE(WaitFor([&] { return ReadRegister(port, 20) == 1234; }));
}

TEST_F(ModbusApiTest, StopsAtTheFirstRefusal) {
    StartInstance("mb1", "dv1", {Register("w1", "03", 21), Register("w2", "03", 22), Register("w3", "03", 23)});
    StartInstance("mb2", "dv2", {Register("x1", "03", 24)});
    // The driver's own refusal text of the second element, as it answers it directly.
    models::common::WriteDataParams refusedElement{"mb2", {{"dv2", {{"x1", "not a number"}}}}};
    // The instance is asked directly for its refusal, so the test compares texts without fixing
    // the driver's wording.
    std::string refusal = task::GetProtocolInstance("mb2")->WriteData(refusedElement);
    ASSERT_FALSE(refusal.empty());

    auto j = Post("/pi/writeData", WriteBody({{"mb1", "dv1", "w1", "55"},
                                               {"mb2", "dv2", "x1", "not a number"},
                                               {"mb1", "dv1", "w2", "77"}}))
                 .Json();
    EXPECT_EQ(j["code"], 500);
    EXPECT_EQ(j["message"], refusal);  // unchanged, line breaks included
    // The refusal does not undo the element before it: 55 still arrives.
    EXPECT_TRUE(WaitFor([&] { return ReadRegister(port, 21) == 55; }));

    // A later write on the same queue lands; the element behind the refusal never did.
    j = Post("/pi/writeData", WriteBody({{"mb1", "dv1", "w3", "9"}})).Json();
    EXPECT_EQ(j["code"], 200);
    EXPECT_TRUE(WaitFor([&] { return ReadRegister(port, 23) == 9; }));
    // Read only after the 9 has landed, so that a wrongly queued 77 would have had time to show.
    // 1022 is the start value.
    EXPECT_EQ(ReadRegister(port, 22), 1022);

    // An unknown instance behind an accepted one.
    j = Post("/pi/writeData", WriteBody({{"mb1", "dv1", "w1", "56"}, {"ghost", "dv9", "p", "1"}})).Json();
    EXPECT_EQ(j["message"], "协议实例(code=ghost)不存在");
    EXPECT_TRUE(WaitFor([&] { return ReadRegister(port, 21) == 56; }));
}

TEST_F(ModbusApiTest, DeletedAlarmIsRaisedAgain) {
    auto r = Register("r1", "03", 10);  // the slave holds 1010 there
    r.UseAlarm = true;
    models::config::AlarmThreshold t;
    t.DeviceCode = "dv1";
    t.PointCode = "r1";
    t.Type = "0";
    // Equal to what the register holds from the start, so the alarm is raised without any write.
    // The threshold is stored before the instance starts.
    t.StatusValue = "1010";
    t.StatusLevel = "2";
    t.Content = "r1 alarm";
    ASSERT_TRUE(service::config::AlarmThresholdService{}.Add(t));
    StartInstance("mb1", "dv1", {r});

    service::alarm::AlarmService alarms;
    // Copies the alarms of r1 whose State is "0". A failed query gives an empty list too, so the
    // polls below simply try again.
    auto active = [&] {
        auto list = alarms.QueryByDevice("dv1");
        std::vector<models::alarm::Alarm> out;
        if (list)
            for (auto& a : *list)
                if (a.PointCode == "r1" && a.State == "0") out.push_back(a);
        return out;
    };
    ASSERT_TRUE(WaitFor([&] { return active().size() == 1; })) << protocol::FindDevice("dv1")->GetData("r1").value_or("?");
    auto first = active()[0];
    EXPECT_EQ(first.Level, "2");

    auto j = Post("/alarm/delete", nlohmann::json{{"id", first.ID}}.dump()).Json();
    EXPECT_EQ(j["message"], "删除告警成功");
    // The running device raises the same level again.
    ASSERT_TRUE(WaitFor([&] { return active().size() == 1 && active()[0].ID != first.ID; }));
    EXPECT_EQ(active()[0].Level, "2");

    // Batch deletion clears the record as well.
    j = Post("/alarm/delete", nlohmann::json{{"ids", {active()[0].ID}}}.dump()).Json();
    EXPECT_EQ(j["message"], "批量删除告警成功");
    EXPECT_TRUE(WaitFor([&] { return active().size() == 1; }));
}

}  // namespace
}  // namespace ranvex::testing
