// The IEC 104 instance end to end against the test outstation.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "global/worker_pool.h"
#include "models/common/request.h"
#include "peers/iec104/outstation_process.h"
#include "protocol/base/testing/fake_stores.h"
#include "protocol/device_registry.h"
#include "protocol/iec104/iec104_instance.h"
#include "protocol/iec104/support.h"

namespace ranvex::protocol::iec104 {
namespace {

using namespace testing;
using models::config::Device;
using models::config::Point;
using testpeers::Outstation;

// Start is the object address; Length is the common address, with 0 for the device's own.
Point pt(std::string code, std::int64_t ioa, std::int64_t ca = 0) {
    Point p;
    p.Code = std::move(code);
    p.Name = p.Code;
    p.Start = ioa;
    p.Length = ca;
    return p;
}

// A state of 0 makes the device a disabled one, which the connection hooks pass over.
std::shared_ptr<IEC104Device> device(std::string code, std::string slave, std::vector<Point> points,
                                     std::int64_t offlineCycles = 0, std::int64_t state = 1) {
    Device d;
    d.Code = code;
    d.Name = code;
    d.SlaveId = std::move(slave);
    d.State = state;
    d.PushType = 2;
    d.OfflineDurationCycle = offlineCycles;
    return std::make_shared<IEC104Device>("PI", d, 0, std::move(points));
}

// Timeout is in seconds here but ReconnectInterval in milliseconds, so a lost or refused
// connection is tried again after a tenth of a second. A Period of 0 means one sweep for a
// connection and no repeats.
std::shared_ptr<Iec104Instance> instance(int port, Iec104Instance::DeviceList devices, std::int64_t period = 0) {
    auto in = std::make_shared<Iec104Instance>(std::move(devices));
    in->Name = "rtu";
    in->Code = "PI";
    in->Ip = "127.0.0.1";
    in->Port = std::to_string(port);
    in->Period = period;
    in->Timeout = 2;
    in->ReconnectInterval = 100;
    return in;
}

// Runs an instance on a thread of its own, as the worker pool would.
class Running {
public:
    explicit Running(std::shared_ptr<Iec104Instance> in) : in_(std::move(in)) {
        thread_ = std::thread([this] {
            in_->Run([this] { exits_++; });
            // Set once Run has returned; StopAndJoin polls it because a join alone could wait
            // without end.
            ended_ = true;
        });
    }
    ~Running() { StopAndJoin(); }
    bool StopAndJoin() {
        // Lets the destructor follow a StopAndJoin made by the test without stopping the instance
        // twice.
        if (!thread_.joinable()) return true;
        in_->Stop();
        const bool ended = WaitFor([&] { return ended_.load(); });
        if (ended) thread_.join();
        return ended;
    }
    int Exits() const { return exits_; }

private:
    std::shared_ptr<Iec104Instance> in_;
    std::atomic<int> exits_{0};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// A loopback port on which nothing listens (until someone binds it again).
int closedPort() {
    // The port stays 0 for the bind, so the system picks a free one and getsockname reads it back.
    // The socket never listens, so connections to the port are refused after it is closed.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A missing value reads as "-", so a test that waits for an offline value has to choose another
// text for it.
std::string value(const std::shared_ptr<IEC104Device>& d, const std::string& code) {
    return d->GetData(code).value_or("-");
}

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!global::WorkerPool()) global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(64));
    }
    Pushes pushes;
    LogCapture log;
};

TEST_F(InstanceTest, InterrogatesEveryCommonAddressAndRoutesTheValues) {
    // Common address 4 belongs to no device, so it must not be interrogated. Object 7 at address 3
    // is wanted by a point of each of the two active devices.
    Outstation o(R"({"points": [{"ca": 1, "type": 13, "ioa": 100, "value": 12.5},
                                {"ca": 1, "type": 1, "ioa": 101, "value": 1},
                                {"ca": 3, "type": 3, "ioa": 7, "value": 2},
                                {"ca": 2, "type": 9, "ioa": 5, "value": -5},
                                {"ca": 4, "type": 13, "ioa": 1, "value": 9}]})");
    auto d1 = device("D1", "1", {pt("f", 100), pt("s", 101), pt("dp", 7, 3)});
    auto d2 = device("D2", "2", {pt("n", 5), pt("other", 7, 3)});
    // Shares common address 1 with D1 but is disabled, so only its missing state tells the two
    // apart.
    auto off = device("D3", "1", {pt("f", 100)}, 0, 0);
    auto in = instance(o.Port(), {d1, d2, off});
    Running run(in);

    ASSERT_TRUE(WaitFor([&] {
        return value(d1, "dp") == "2" && value(d2, "n") == "-5" && value(d1, "f") == "12.5" && value(d1, "s") == "true";
    }));
    EXPECT_EQ(value(d2, "other"), "2") << "two devices at one common address both receive it";
    EXPECT_EQ(value(d1, "__STATE__"), "1");
    EXPECT_EQ(value(d2, "__STATE__"), "1");
    EXPECT_NE(FindDevice("D1"), nullptr);
    // Period 0: one sweep, one interrogation per common address of the devices.
    EXPECT_EQ(o.CountFor("GI ", 1500ms), 3u);
    const auto lines = o.Lines();
    for (const char* ca : {"GI 0 1", "GI 0 2", "GI 0 3"}) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), ca), 1) << ca;
    }
    // Neither the connection hook nor a failed attempt may store a state for it.
    EXPECT_EQ(value(off, "__STATE__"), "-") << "a disabled device is left alone by the hooks";

    // A type the driver does not take: one line on standard output, no value.
    ::testing::internal::CaptureStdout();
    o.Command("spont 1 11 100 5");
    ASSERT_TRUE(o.WaitFor("DONE spont"));
    // Sent after the refused type on the same connection, so once its value 3.5 is stored the
    // earlier unit has been dealt with and the captured output can be read.
    o.Command("spont 1 13 100 3.5");
    ASSERT_TRUE(WaitFor([&] { return value(d1, "f") == "3.5"; }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("暂未支持当前的asdu类型TID<M_ME_NB_1>"), std::string::npos) << out;

    models::common::WriteDataParams w;
    w.PiCode = "PI";
    // A write request without devices is answered with empty text, meaning no error.
    EXPECT_EQ(in->WriteData(w), "");

    ASSERT_TRUE(run.StopAndJoin());
    EXPECT_EQ(run.Exits(), 1);
    EXPECT_EQ(FindDevice("D1"), nullptr);
    EXPECT_EQ(log.Count("IEC104协议实例(name=rtu, code=PI)停止执行"), 1);
}

// The first sweep may be set off by the end of initialization or, without one, by the confirmation
// of STARTDT. Two such messages must still give one sweep, and no message must not mean none.
TEST_F(InstanceTest, FirstSweepOncePerConnectionThenEveryPeriod) {
    struct Case {
        const char* name;
        const char* scenario;
    };
    const Case cases[] = {
        {"end of initialization twice", R"({"eoi": 2})"},
        {"no end of initialization: interrogated after STARTDT con", R"({"eoi": 0})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outstation o(c.scenario);
        auto d = device("D1", "1", {pt("f", 100)});
        auto in = instance(o.Port(), {d}, 800);
        Running run(in);
        ASSERT_TRUE(o.WaitFor("GI 0 1"));
        auto last = std::chrono::steady_clock::now();
        // 400 ms is half the period of 800 ms, so a second interrogation inside it could only be
        // an extra first sweep, not a periodic one.
        EXPECT_EQ(o.CountFor("GI ", 400ms), 1u) << "one first sweep";
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(o.WaitFor("GI 0 1"));
            const auto now = std::chrono::steady_clock::now();
            // The bound is 100 ms below the period because both times are taken when the test sees
            // the line, not when the instance sends it.
            EXPECT_GE(now - last, 700ms) << "the period runs from the end of a sweep";
            last = now;
        }
    }
}

TEST_F(InstanceTest, OfflineAgainstAClosedPortAndRecovery) {
    // Chosen before the outstation exists, so the instance first fails against this port and later
    // finds the outstation on the same one.
    const int port = closedPort();
    Point p = pt("f", 100);
    // Different from the "-" that value returns for a missing value, so the wait below cannot
    // succeed too early.
    p.OfflineValue = "n/a";
    auto d = device("D1", "1", {p}, 2);
    auto in = instance(port, {d});
    Running run(in);

    // Online until the third consecutive failed attempt.
    // The state is stored just before the offline values: wait for both.
    ASSERT_TRUE(WaitFor([&] { return value(d, "__STATE__") == "0" && value(d, "f") == "n/a"; }));
    EXPECT_NE(value(d, "__TIME__"), "-");

    // Takes over the port the instance keeps trying. The spontaneous value 4 then replaces the
    // offline text without a change to the device.
    Outstation o(R"({"port": )" + std::to_string(port) + R"(, "spont": [{"ca": 1, "type": 13, "ioa": 100, "value": 4}]})");
    ASSERT_EQ(o.Port(), port);
    ASSERT_TRUE(WaitFor([&] { return value(d, "__STATE__") == "1" && value(d, "f") == "4"; }));
    // The attempts refused so far were never connections, so none of them may be logged as a
    // connection lost.
    EXPECT_EQ(log.Count("IEC104协议实例(name=rtu, code=PI)连接断开"), 0);
    o.Command("close");
    ASSERT_TRUE(WaitFor([&] { return log.Count("IEC104协议实例(name=rtu, code=PI)连接断开") == 1; }));
    // The next attempt succeeds: no offline counting in between.
    ASSERT_TRUE(o.WaitFor("CONN 1"));
    // The limit of 2 tolerates two failed attempts in a row; a lost link that comes back at once
    // must not use it up.
    EXPECT_EQ(value(d, "__STATE__"), "1");
}

// A unit that names one object address twice (the outstation sends the answer's objects of
// one common address and type in one unit, each with its address) means its later value:
// the point takes it once, with one line and one change.
TEST_F(InstanceTest, AnAddressNamedTwiceInAUnitTakesTheLaterValue) {
    // Object 5 comes first with 1 and last with 2, with object 6 between them, so the two values
    // are not even neighbours in the unit.
    Outstation o(R"({"points": [{"ca": 1, "type": 13, "ioa": 5, "value": 1},
                                {"ca": 1, "type": 13, "ioa": 6, "value": 3},
                                {"ca": 1, "type": 13, "ioa": 5, "value": 2}]})");
    auto d = device("D1", "1", {pt("a", 5), pt("b", 6)});
    auto in = instance(o.Port(), {d});
    Running run(in);
    ASSERT_TRUE(WaitFor([&] { return value(d, "a") == "2" && value(d, "b") == "3"; }));
    // Stopped before counting, so no line or push can be added while the checks run.
    ASSERT_TRUE(run.StopAndJoin());
    // The shorter text matches a line with any value and the next check matches the value 2 alone.
    // Together they show that 1 was never logged.
    EXPECT_EQ(log.Count("点位(code=a)读取的数据:"), 1);
    EXPECT_EQ(log.Count("点位(code=a)读取的数据:2"), 1);
    std::vector<nlohmann::json> values;
    // State changes are pushed as well; only the maps that carry the point "a" matter here.
    for (auto& c : pushes.Take())
        if (c.contains("a")) values.push_back(std::move(c));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0], (nlohmann::json{{"a", "2"}, {"b", "3"}}));
}

TEST_F(InstanceTest, AddedDeviceAndRefresh) {
    Outstation o(R"({"points": [{"ca": 1, "type": 13, "ioa": 100, "value": 1},
                                {"ca": 5, "type": 13, "ioa": 9, "value": 2}]})");
    auto d1 = device("D1", "1", {pt("f", 100)});
    // The period has to be above 0: the added device gets its first interrogation from a later
    // sweep of the connection that is already up.
    auto in = instance(o.Port(), {d1}, 500);
    Running run(in);
    ASSERT_TRUE(WaitFor([&] { return value(d1, "f") == "1"; }));

    auto d2 = device("D2", "5", {pt("g", 9)});
    in->AddDevice(d2);
    // The device is in the registry as soon as AddDevice returns, without waiting for a sweep.
    EXPECT_NE(FindDevice("D2"), nullptr);
    ASSERT_TRUE(o.WaitFor("GI 0 5"));
    ASSERT_TRUE(WaitFor([&] { return value(d2, "g") == "2"; }));

    // A refresh rebuilds the device's index: the renamed point receives the values.
    base::testing::FakeStores stores;
    // The refresh reads the device and its points from these stores. The device row stays the
    // same; object 100 now belongs to a point with another code.
    stores.device = *d1->DeviceRow();
    stores.points = {pt("renamed", 100)};
    // The stores must be in place before UpdateConfig, which loads the new configuration from
    // them.
    d1->SetStores(stores.Bind());
    // The first callback stops pushing under the old points, the second rebuilds the index and
    // starts pushing again.
    d1->UpdateConfig([&] { d1->StopPush(); }, [&] {
        (void)d1->Init();
        (void)d1->Push();
    });
    // A rebuilt device starts with an empty map, so this value can only come from a sweep after
    // the refresh.
    ASSERT_TRUE(WaitFor([&] { return value(d1, "renamed") == "1"; }));
}

// One-octet common and object addresses: a device whose address the encoder refuses
// is refused at Init and never interrogated; a point whose object address does not fit
// gets nothing, not the values of the object its address would be cut to.
TEST_F(InstanceTest, AddressesTheLinkCannotCarryAreRefusedAtInit) {
    // The outstation's sizes must match those set on the instance below, or the two would read
    // each other's units differently. Object 44 is there on purpose: 300 = 256 + 44, so 300 cut to
    // one octet would be 44.
    Outstation o(R"({"ca_size": 1, "ioa_size": 1,
                     "points": [{"ca": 1, "type": 13, "ioa": 5, "value": 7},
                                {"ca": 1, "type": 13, "ioa": 44, "value": 9}]})");
    auto d1 = device("D1", "1", {pt("f", 5), pt("cut", 300)});
    auto d255 = device("D2", "255", {pt("g", 5)});
    auto d0 = device("D3", "0", {pt("h", 5)});
    auto in = instance(o.Port(), {d1, d255, d0}, 300);
    // Set before Run, since the devices are initialised against these sizes when it starts.
    in->CommonAddrSize = 1;
    in->InfoObjAddrSize = 1;
    Running run(in);

    ASSERT_TRUE(WaitFor([&] { return value(d1, "f") == "7"; }));
    ASSERT_TRUE(o.WaitFor("GI 0 1"));
    // After the second sweep a refused address would have had two chances to be interrogated.
    ASSERT_TRUE(o.WaitFor("GI 0 1")) << "a periodic sweep";
    EXPECT_EQ(value(d1, "cut"), "-") << "300 is not object 44";
    EXPECT_TRUE(d255->getCommonAddrs().empty());
    EXPECT_TRUE(d0->getCommonAddrs().empty());
    // Lines of another kind are replaced by the expected text, so the comparison bites on the
    // interrogations alone: all of them must go to address 1.
    for (const auto& l : o.Lines()) EXPECT_EQ(l.rfind("GI ", 0) == 0 ? l : "GI 0 1", "GI 0 1");
    EXPECT_EQ(log.Count("的总召唤命令发生异常"), 0);
    // One line each for D2 and D3.
    EXPECT_EQ(log.Count("IEC104Device Init时处理公共地址配置时发生异常"), 2);
    EXPECT_EQ(log.Count("设备(code=D1)下点位(code=cut)配置的信息对象地址Start为300，超出了信息对象地址长度"), 1);
}

// A device added while Run builds the address lists is in the list of its address once:
// each data unit reaches it once.
TEST_F(InstanceTest, AddDeviceDuringRunListsTheDeviceOnce) {
    // ASDUHandler needs a connection to be called with; this one sends nothing and reports
    // success.
    struct NoLink : asdu::Connect {
        const asdu::Params& Params() const override { return asdu::WideParams; }
        Result<void> Send(asdu::ASDU&) override { return {}; }
        std::string UnderlyingConn() const override { return {}; }
    } link;
    // Whether AddDevice falls before, into or after the building of the lists depends on timing,
    // so the race is run twenty times.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // A code of its own for each round keeps the registry look-up and the log count below from
        // matching an earlier round.
        const std::string code = "A" + std::to_string(round);
        auto first = device("D1", "1", {pt("f", 1)});
        auto in = instance(closedPort(), {first});
        auto added = device(code, "2", {pt("s", 1)});
        std::atomic<bool> go{false};
        // The thread is created first and held at the flag, so that AddDevice and the start of Run
        // happen as close together as possible.
        std::thread adder([&] {
            while (!go) std::this_thread::yield();
            in->AddDevice(added);
        });
        go = true;
        Running run(in);
        adder.join();
        ASSERT_TRUE(WaitFor([&] { return FindDevice(code) != nullptr; }));
        // A failed attempt comes after Run has built the address lists.
        ASSERT_TRUE(WaitFor([&] { return value(first, "__TIME__") != "-"; }));
        // A spontaneous single-point unit for common address 2, the address of the added device.
        // The object address and the state octet follow, and 0x01 means on, stored as "true".
        auto unit = asdu::NewASDU(asdu::WideParams, {asdu::M_SP_NA_1, {1, false}, {false, false, asdu::Spontaneous}, 0, 2});
        ASSERT_TRUE(unit.AppendInfoObjAddr(1));
        unit.AppendBytes({0x01});
        // Nothing listens on the port, so the unit is handed to the handler directly, as if it had
        // come from the link.
        ASSERT_TRUE(in->ASDUHandler(link, unit));
        // A device listed twice under its address would take the unit twice and log the line
        // twice.
        EXPECT_EQ(log.Count("设备(code=" + code + ")下点位(code=s)读取的数据:true"), 1);
        ASSERT_TRUE(run.StopAndJoin());
    }
}

TEST_F(InstanceTest, StopEndsRunOnceAndSilencesTheHooks) {
    {
        SCOPED_TRACE("Stop before Run");
        auto in = instance(closedPort(), {device("D1", "1", {pt("f", 1)})});
        in->Stop();
        // A second Stop must be harmless, and the exit callback still runs once.
        in->Stop();
        Running run(in);
        ASSERT_TRUE(run.StopAndJoin());
        EXPECT_EQ(run.Exits(), 1);
    }
    {
        SCOPED_TRACE("Stop while attempts fail");
        // So many failed attempts are allowed that the device never goes offline here, and
        // __TIME__ is the sign to watch.
        auto d = device("D1", "1", {pt("f", 1)}, 1000000);
        auto in = instance(closedPort(), {d});
        Running run(in);
        ASSERT_TRUE(WaitFor([&] { return value(d, "__TIME__") != "-"; }));
        ASSERT_TRUE(run.StopAndJoin());
        const std::string stamp = value(d, "__TIME__");
        const auto ends = pushes.Ends();
        // Four reconnect intervals of 100 ms, long enough for a further attempt to move the time
        // stamp.
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(value(d, "__TIME__"), stamp) << "no failed-attempt hook after Stop";
        EXPECT_EQ(pushes.Ends(), ends);
    }
}

// A field of 0 takes its own default and leaves the others alone. One field out of range discards
// the whole set with a warning, so the valid k of 20 stored beside a t1 of 300 is dropped too.
TEST_F(InstanceTest, LinkSettingsFromTheStoredFields) {
    struct Case {
        const char* name;
        std::function<void(Iec104Instance&)> set;
        cs104::Config want;
        bool warned;
    };
    using std::chrono::seconds;
    const cs104::Config def = cs104::DefaultConfig();
    const Case cases[] = {
        {"stored values", [](Iec104Instance& i) {
             // The expected values follow in the order of the link's configuration: t0, k, t1, w,
             // t2, t3, with the times in seconds.
             i.Timeout = 5, i.SendUnAckTimeout1 = 15, i.RecvUnAckTimeout2 = 10, i.IdleTimeout3 = 20;
             i.SendUnAckLimitK = 12, i.RecvUnAckLimitW = 8;
         }, {seconds(5), 12, seconds(15), 8, seconds(10), seconds(20)}, false},
        {"zeros take the defaults", [](Iec104Instance& i) { i.Timeout = 0, i.IdleTimeout3 = 40; },
         {seconds(30), 12, seconds(15), 8, seconds(10), seconds(40)}, false},
        {"t1 of 300 s: the whole default set", [](Iec104Instance& i) { i.SendUnAckTimeout1 = 300, i.SendUnAckLimitK = 20; },
         def, true},
        {"a Modbus-style time-out in milliseconds", [](Iec104Instance& i) { i.Timeout = 1000; }, def, true},
        {"k past 16 bits is not cut", [](Iec104Instance& i) { i.SendUnAckLimitK = 65536 + 12; }, def, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new instance for each case, so the fields a case does not set keep the values they
        // start with.
        Iec104Instance in;
        in.Name = "rtu", in.Code = "PI", in.Ip = "10.1.2.3", in.Port = "2404";
        c.set(in);
        // The log runs on through all the cases, so the warning is checked as a difference from
        // this count.
        const int before = log.Count("的链路参数超出范围，使用默认的链路参数");
        const auto o = in.Options();
        const auto& g = o.config();
        // k is compared as the link will use it. 65536 + 12 cut to 16 bits would be a valid 12, so
        // the range has to be checked before the value is narrowed.
        EXPECT_EQ(std::make_tuple(g.ConnectTimeout0, g.SendUnAckLimitK, g.SendUnAckTimeout1, g.RecvUnAckLimitW,
                                  g.RecvUnAckTimeout2, g.IdleTimeout3),
                  std::make_tuple(c.want.ConnectTimeout0, c.want.SendUnAckLimitK, c.want.SendUnAckTimeout1,
                                  c.want.RecvUnAckLimitW, c.want.RecvUnAckTimeout2, c.want.IdleTimeout3));
        EXPECT_EQ(log.Count("warn IEC104协议实例(name=rtu, code=PI)的链路参数超出范围，使用默认的链路参数") - before,
                  c.warned ? 1 : 0);
        EXPECT_EQ(o.server()->String(), "tcp://10.1.2.3:2404");
    }

    Iec104Instance in;
    in.CauseSize = 1, in.CommonAddrSize = 1, in.InfoObjAddrSize = 2;
    EXPECT_EQ(std::make_tuple(in.Options().params().CauseSize, in.Options().params().CommonAddrSize,
                              in.Options().params().InfoObjAddrSize),
              std::make_tuple(1, 1, 2));
    // One size out of range resets all three: the cause size stored as 1 comes back as 2.
    in.InfoObjAddrSize = 4;
    EXPECT_EQ(in.Options().params().InfoObjAddrSize, 3) << "sizes out of range: the IEC 104 set";
    EXPECT_EQ(in.Options().params().CauseSize, 2);
    // Zero takes the default of 5 s, a negative value gives 60 s, and a positive one is used as
    // milliseconds.
    in.ReconnectInterval = 0;
    EXPECT_EQ(in.Options().reconnectInterval(), std::chrono::milliseconds(5000));
    in.ReconnectInterval = -1;
    EXPECT_EQ(in.Options().reconnectInterval(), std::chrono::seconds(60));
    in.ReconnectInterval = 250;
    EXPECT_EQ(in.Options().reconnectInterval(), std::chrono::milliseconds(250));
}

TEST_F(InstanceTest, AnAddressThatDoesNotParseCountsFailedAttempts) {
    auto d = device("D1", "1", {pt("f", 1)}, 1);
    auto in = instance(0, {d});
    // The letter makes the address unusable, so no connection is ever tried; the device must go
    // offline all the same.
    in->Port = "24x4";
    Running run(in);
    ASSERT_TRUE(WaitFor([&] { return value(d, "__STATE__") == "0"; }));
    // Logged once for the address, although more than one failed attempt has been counted by now.
    EXPECT_EQ(log.Count("IEC104协议实例(name=rtu, code=PI)的服务器地址无效，无法连接"), 1);
}

// The driver reuses columns named for a serial line: BaudRate holds the cause size, DataBits the
// common address size, StopBits the object address size, and Retries the reconnect interval in
// milliseconds.
TEST(Iec104DriverFields, StoredColumnsMapToTheInstanceFields) {
    models::config::ProtocolInstance r;
    r.Ip = "10.0.0.1";
    r.Port = "2404";
    // The numbers in this row all differ, so two columns exchanged in the mapping cannot go
    // unnoticed.
    r.BaudRate = 2;
    r.DataBits = 1;
    r.StopBits = 3;
    r.Retries = 5000;
    r.SendUnAckLimitK = 12;
    r.SendUnAckTimeout1 = 15;
    r.RecvUnAckTimeout2 = 10;
    r.IdleTimeout3 = 20;
    r.RecvUnAckLimitW = 8;
    // The cast gives null if the driver makes an instance of another class, and the assertion
    // after it stops the test before the pointer is used.
    auto i = std::dynamic_pointer_cast<Iec104Instance>(Iec104Driver().MakeInstance(r, {}));
    ASSERT_TRUE(i);
    EXPECT_EQ(std::tie(i->Ip, i->Port), std::tie(r.Ip, r.Port));
    EXPECT_EQ(std::vector<std::int64_t>({i->CauseSize, i->CommonAddrSize, i->InfoObjAddrSize, i->SendUnAckLimitK,
                                         i->SendUnAckTimeout1, i->RecvUnAckTimeout2, i->IdleTimeout3,
                                         i->RecvUnAckLimitW, i->ReconnectInterval}),
              std::vector<std::int64_t>({2, 1, 3, 12, 15, 10, 20, 8, 5000}));
}

}  // namespace
}  // namespace ranvex::protocol::iec104
