// The SNMP instance against Debian's snmpd: polling over UDP and TCP with v2c and
// v3, the agent stopped and started again, writes, and tshark's reading of what
// went on the wire.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "core/logger.h"
#include "support/log_capture.h"
#include "global/worker_pool.h"
#include "models/common/request.h"
#include "peers/modbus/peer_process.h"
#include "peers/snmpd/snmpd_peer.h"
#include "peers/snmpd/udp_relay.h"
#include "platform/snmp/session.h"
#include "protocol/device_registry.h"
#include "protocol/snmp/snmp_instance.h"
#include "support/wait_for.h"

namespace ranvex::protocol::snmp {
namespace {

using namespace std::chrono_literals;
using ranvex::testing::WaitFor;
using models::config::Device;
using models::config::Point;
using testpeers::SnmpdPeer;
namespace psnmp = platform::snmp;
using ranvex::testing::LogCapture;

// ObjectType picks the request used for reading, while dataType decides how a written value is
// encoded. The tests that write other types pass 4 or 42.
Point pt(const std::string& code, const std::string& cid, const std::string& type = "GET", std::int64_t dataType = 2) {
    Point p;
    p.Code = code;
    p.Name = code;
    p.Cid1 = cid;
    p.ObjectType = type;
    p.DataType = dataType;
    return p;
}

// Row n of the agent's integer table holds the value n at rest. Tests that write to a row put n
// back, because the others count on it.
std::string integer(int n) { return std::string(SnmpdPeer::kIntegers) + "." + std::to_string(n); }
std::string typed(int n) { return std::string(SnmpdPeer::kTyped) + "." + std::to_string(n); }

// The device is handed over without a call to Init here, so setting it up is left to the instance
// that runs it.
std::shared_ptr<SnmpDevice> device(const std::string& code, std::vector<Point> points, std::int64_t offlineCycles = 0) {
    Device d;
    d.Code = code;
    d.Name = code;
    d.State = 1;
    d.OfflineDurationCycle = offlineCycles;
    return std::make_shared<SnmpDevice>("SI", d, 100, std::move(points));
}

// An instance ready to run with v2c. AuthPassword carries the write community in this version, and
// ReadCommunity the one for polling. The short Period makes polls follow quickly; tests that count
// requests raise it so that a single cycle is seen. Fields have to be changed before Run starts.
std::shared_ptr<SnmpInstance> instance(int port, SnmpInstance::DeviceList devices, const std::string& transport = "udp") {
    auto in = std::make_shared<SnmpInstance>(std::move(devices));
    in->Name = "agent";
    in->Code = "SI";
    in->Ip = "127.0.0.1";
    in->Port = std::to_string(port);
    in->Transport = transport;
    in->Version = 2;
    in->ReadCommunity = SnmpdPeer::kReadCommunity;
    in->AuthPassword = SnmpdPeer::kWriteCommunity;
    in->Timeout = 1000;
    in->Retries = 1;
    in->Period = 200;
    return in;
}

// Runs an instance on a thread of its own, since Run blocks until the instance stops. Declare it
// after the instance's peers and relay: locals are destroyed in reverse order, so the instance
// then stops while they still exist.
class Running {
public:
    explicit Running(std::shared_ptr<SnmpInstance> in) : in_(std::move(in)) {
        // Started in the body, when the flags that the thread writes are already initialised.
        thread_ = std::thread([this] {
            in_->Run([this] { ++exits_; });
            // Set after Run has returned, which lets StopAndJoin wait with a limit; join alone
            // would wait without one.
            ended_ = true;
        });
    }
    ~Running() { StopAndJoin(); }
    bool Ended() const { return ended_; }
    int Exits() const { return exits_; }
    // Returns whether Run ended in time. It joins only after that, so an instance that ignores
    // Stop shows up as false and not as a test stuck in join. After a successful join, further
    // calls, such as the destructor's, return true at once.
    bool StopAndJoin() {
        if (!thread_.joinable()) return true;
        in_->Stop();
        const bool ended = WaitFor([&] { return ended_.load(); });
        if (ended) thread_.join();
        return ended;
    }

private:
    std::shared_ptr<SnmpInstance> in_;
    std::atomic<int> exits_{0};
    std::atomic<bool> ended_{false};
    std::thread thread_;
};

// Puts all values under a single device entry, in the order given. PiCode matches the Code that
// instance() sets.
models::common::WriteDataParams writeOf(const std::string& device, std::vector<std::pair<std::string, std::string>> values) {
    models::common::WriteDataParams w;
    w.PiCode = "SI";
    models::common::DeviceValueParam dv;
    dv.DeviceCode = device;
    for (auto& [code, value] : values) dv.PointValues.push_back({code, value});
    w.DeviceValues.push_back(dv);
    return w;
}

class SnmpInstanceTest : public ::testing::Test {
protected:
    // One agent serves the whole suite, so what a test writes is still there for the next one
    // unless it is put back.
    static void SetUpTestSuite() { peer_ = new SnmpdPeer(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        if (!global::WorkerPool()) global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(64));
        // Starts the agent again if an earlier test ended while it was stopped.
        if (!peer_->Running()) peer_->Start();
        ASSERT_TRUE(peer_->Running()) << peer_->Log();
        previous_ = core::AppLogger().Core();
        core::AppLogger().SetCore(log_);
    }
    void TearDown() override { core::AppLogger().SetCore(previous_); }

    // The agent's own view of an object, read with a session of our own.
    static std::string agentValue(const std::string& oid) {
        psnmp::Settings s;
        s.host = "127.0.0.1";
        s.port = static_cast<std::uint16_t>(peer_->Port());
        s.community = SnmpdPeer::kReadCommunity;
        auto session = psnmp::Session::Connect(s);
        if (!session) return "connect: " + session.error().message;
        auto r = (*session)->Get({psnmp::ParseOid(oid).value()});
        return r ? psnmp::ValueText(r->at(0).value) : "error: " + r.error().message;
    }

    static SnmpdPeer* peer_;
    std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
    std::shared_ptr<core::LogCore> previous_;
};

SnmpdPeer* SnmpInstanceTest::peer_ = nullptr;

TEST_F(SnmpInstanceTest, PollsWithTheReadCommunityAndWritesWithTheWriteCommunity) {
    // sysUpTime is outside the write community's view: a value proves the read community.
    auto d = device("D1", {pt("up", "1.3.6.1.2.1.1.3.0"), pt("i7", integer(7)), pt("gauge", typed(2)),
                           pt("bin", typed(6)), pt("c64", typed(7)), pt("next", typed(8), "GETNEXT")});
    auto in = instance(peer_->Port(), {d});
    Running run(in);
    // The points may arrive in different requests, so the test waits until every key has a value
    // before it compares.
    ASSERT_TRUE(WaitFor([&] {
        for (const char* key : {"up", "i7", "gauge", "bin", "c64", "next", "__STATE__"})
            if (!d->GetData(key)) return false;
        return true;
    }));
    // The uptime changes from run to run, so the test settles for a value that is not the "<nil>"
    // text.
    EXPECT_NE(d->GetData("up").value_or("<nil>"), "<nil>");
    EXPECT_EQ(d->GetData("i7").value_or(""), "7");
    EXPECT_EQ(d->GetData("gauge").value_or(""), "42");
    // The last three bytes are U+FFFD in UTF-8, the replacement character.
    EXPECT_EQ(d->GetData("bin").value_or(""), "ab\xEF\xBF\xBD");
    // This is 2^64 - 1, the largest Counter64; passing it through a signed 64-bit number would
    // turn it into -1.
    EXPECT_EQ(d->GetData("c64").value_or(""), "18446744073709551615");
    EXPECT_EQ(d->GetData("next").value_or(""), "-5");  // the object after row 8
    EXPECT_EQ(d->GetData("__STATE__").value_or(""), "1");
    // A device can be found in the registry while its instance runs, and is gone after the stop
    // below.
    EXPECT_NE(FindDevice("D1"), nullptr);

    // The SET goes with the write community (the read community is refused).
    EXPECT_EQ(in->WriteData(writeOf("D1", {{"i7", "70"}})), "");
    EXPECT_EQ(agentValue(integer(7)), "70");
    // Puts row 7 back for the tests that follow.
    EXPECT_EQ(in->WriteData(writeOf("D1", {{"i7", "7"}})), "");
    // Device and point codes that match nothing send nothing and answer nothing.
    EXPECT_EQ(in->WriteData(writeOf("NOPE", {{"i7", "1"}})), "");
    EXPECT_EQ(in->WriteData(writeOf("D1", {{"zz", "1"}})), "");

    ASSERT_TRUE(run.StopAndJoin());
    EXPECT_EQ(run.Exits(), 1);
    EXPECT_EQ(FindDevice("D1"), nullptr);
    // After the stop a write is answered with a line of its own, unlike the unmatched codes above,
    // which give an empty answer.
    EXPECT_EQ(in->WriteData(writeOf("D1", {{"i7", "1"}})),
              "协议实例Name=agent, code=SI已被标记为停止运行，无法执行数据写入命令\n");
}

TEST_F(SnmpInstanceTest, V3AuthPrivPollsAndWrites) {
    // The protocol names set below have to agree with this user's, so the index and the names
    // change together.
    const auto u = SnmpdPeer::Users()[3];  // SHA-256 / AES-256-C
    auto d = device("D3", {pt("i9", integer(9)), pt("ip", typed(4))});
    auto in = instance(peer_->Port(), {d}, "tcp");
    in->Version = 3;
    in->SecurityLevel = 3;
    // With v3 this field holds the user name, and AuthPassword below holds the authentication
    // password in place of the write community set by instance().
    in->ReadCommunity = u.name;
    in->AuthProtocol = "SHA-256";
    in->AuthPassword = u.authPass;
    in->PrivacyProtocol = "AES256C";
    in->PrivPassword = u.privPass;
    Running run(in);
    ASSERT_TRUE(WaitFor([&] { return d->GetData("i9").has_value() && d->GetData("ip").has_value(); }));
    EXPECT_EQ(d->GetData("i9").value_or(""), "9");
    EXPECT_EQ(d->GetData("ip").value_or(""), "10.1.2.3");
    EXPECT_EQ(in->WriteData(writeOf("D3", {{"i9", "90"}})), "");
    // Read back with the community, not the v3 user, so the check does not depend on the settings
    // under test.
    EXPECT_EQ(agentValue(integer(9)), "90");
    EXPECT_EQ(in->WriteData(writeOf("D3", {{"i9", "9"}})), "");
}

TEST_F(SnmpInstanceTest, WriteAnswers) {
    std::vector<Point> points;
    for (int i = 1; i <= 100; ++i) points.push_back(pt("w" + std::to_string(i), integer(i)));
    // Shares row 1 with w1; its write formula is an incomplete expression, so a write to f fails
    // before anything is sent for it.
    Point formula = pt("f", integer(1));
    formula.WriteValueFormula = "${value} +";
    points.push_back(formula);
    points.push_back(pt("s", integer(2), "GET", 4));  // an OCTET STRING into an integer
    points.push_back(pt("g", typed(2), "GET", 42));
    auto d = device("DW", points);
    // The instance talks to the agent through the relay, which records each request. agentValue
    // goes to the agent's own port and so adds nothing to the record.
    testpeers::UdpRelay relay(peer_->Port());
    auto in = instance(relay.Port(), {d});
    // Long enough that no second poll falls into the test, so the requests recorded after the
    // first one belong to writes.
    in->Period = 60000;
    Running run(in);
    // Waits for the first poll, which would otherwise be counted among the requests of the write.
    ASSERT_TRUE(WaitFor([&] { return d->GetData("__TIME__").has_value(); }));

    // 100 points of one device: one SET of 100 bindings.
    std::vector<std::pair<std::string, std::string>> values;
    // The values run from 501 to 600, different from those at rest, so the 600 read from row 100
    // must come from this write.
    for (int i = 1; i <= 100; ++i) values.push_back({"w" + std::to_string(i), std::to_string(500 + i)});
    const auto before = relay.Requests().size();
    EXPECT_EQ(in->WriteData(writeOf("DW", values)), "");
    EXPECT_EQ(agentValue(integer(100)), "600");
    const auto counts = relay.BindingsPerRequest();
    // One count per recorded request, so the index taken before the write is valid in this list
    // too.
    ASSERT_EQ(counts.size(), relay.Requests().size());
    // Without a new request the loop below would check nothing and pass.
    ASSERT_GT(counts.size(), before);
    for (std::size_t i = before; i < counts.size(); ++i) EXPECT_EQ(counts[i], 100);  // a repeat after a time-out too

    // A formula failure is one line and leaves that point out of the SET.
    EXPECT_EQ(in->WriteData(writeOf("DW", {{"f", "1"}, {"w2", "2"}})),
              "设备(code=DW)下点位(code=f)写入数据数据使用公式${value} +进行格式化时发生异常\n");
    // Row 2 held 502 from the large write, so 2 shows that w2 was sent although f failed.
    EXPECT_EQ(agentValue(integer(2)), "2");
    // The agent refuses a wrong type: answered as a failure, not as accepted.
    auto refused = in->WriteData(writeOf("DW", {{"s", "x"}}));
    // rfind from position 0 that yields 0 means "starts with". The tail holds the reason and is
    // searched separately. The port is the relay's, as the instance knows no other.
    EXPECT_EQ(refused.rfind("协议实例Name=agent, code=SI使用udp:127.0.0.1/" + std::to_string(relay.Port()) + "写入数据失败", 0), 0u)
        << refused;
    EXPECT_NE(refused.find("wrongType"), std::string::npos) << refused;
    // A Gauge32 write goes to the agent as a Gauge32.
    EXPECT_EQ(in->WriteData(writeOf("DW", {{"g", "77"}})), "");
    EXPECT_EQ(agentValue(typed(2)), "77");
    EXPECT_EQ(in->WriteData(writeOf("DW", {{"g", "42"}})), "");
    // restore
    values.clear();
    // Rows 1 to 100 get their own number back, which other tests read as the value at rest.
    for (int i = 1; i <= 100; ++i) values.push_back({"w" + std::to_string(i), std::to_string(i)});
    EXPECT_EQ(in->WriteData(writeOf("DW", values)), "");
}

TEST_F(SnmpInstanceTest, AtMostSixtyBindingsPerRequestOnTheWire) {
    std::vector<Point> points;
    for (int i = 1; i <= 61; ++i) points.push_back(pt("g" + std::to_string(i), integer(i)));
    // GETNEXT on rows 61 to 90 answers with the rows after them, so n1 asks for 61 and receives
    // 62.
    for (int i = 1; i <= 30; ++i) points.push_back(pt("n" + std::to_string(i), integer(i + 60), "GETNEXT"));
    auto d = device("DG", points);
    testpeers::UdpRelay relay(peer_->Port());
    auto in = instance(relay.Port(), {d});
    in->Period = 60000;
    // Twice the usual wait, to make repeats less likely.
    in->Timeout = 2000;
    Running run(in);
    ASSERT_TRUE(WaitFor([&] { return d->GetData("g61").has_value() && d->GetData("n1").has_value(); }));
    // Stopped before the counts are read, so no further request can change them.
    ASSERT_TRUE(run.StopAndJoin());
    EXPECT_EQ(d->GetData("g61").value_or(""), "61");
    EXPECT_EQ(d->GetData("n1").value_or(""), "62");  // the object after .61
    // One cycle: GET 60, GET 1, GETNEXT 30 (a request repeated after a time-out under load
    // shows twice).
    const auto counts = relay.BindingsPerRequest();
    ASSERT_EQ(counts.size(), relay.Requests().size());
    ASSERT_GE(counts.size(), 3u);
    // A set folds repeats together: 60, 60, 1, 30 passes like 60, 1, 30, while a request of 61 or
    // a mix of both types would add another size.
    EXPECT_EQ(std::set<int>(counts.begin(), counts.end()), (std::set<int>{1, 30, 60}));
}

// An agent that sent 300 answers ahead, with the next request ids and a wrong value:
// every poll after them reads the agent's real answer.
TEST_F(SnmpInstanceTest, AnswersSentAheadNeverReachTheData) {
    // The script is given the real value, the wrong one and the number of answers to send ahead.
    testpeers::PeerProcess agent(
        {"/usr/bin/python3", RANVEX_TEST_SOURCE_DIR "/peers/snmpd/ahead_agent.py", "42", "666", "300"});
    const auto port = agent.WaitFor("PORT ");
    ASSERT_TRUE(port);
    auto d = device("D1", {pt("v", ".1.3.6.1.4.1.424242.9.1")});
    // Skips the five characters of "PORT " to get the number the script listens on.
    auto in = instance(std::stoi(port->substr(5)), {d});
    in->Period = 500;
    Running run(in);
    // The wrong answers must be out before polls are counted, or an early poll could pass without
    // having met them.
    ASSERT_TRUE(agent.WaitFor("AHEAD "));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(agent.WaitFor("REQ ")) << "poll " << i;
    // A REQ line shows only that the agent was asked. Five logged values show that the answers
    // were taken in as well, so the check for 666 below covers at least five readings.
    ASSERT_TRUE(WaitFor([&] { return log_->Count("设备(code=D1)下点位(code=v)读取的数据:") >= 5; }));
    EXPECT_EQ(log_->Count("读取的数据:666"), 0);
    EXPECT_EQ(d->GetData("v").value_or("-"), "42");
}

TEST_F(SnmpInstanceTest, AgentStoppedAndStartedAgainOverTcp) {
    auto d = device("DT", {pt("i3", integer(3))});
    auto in = instance(peer_->Port(), {d}, "tcp");
    Running run(in);
    ASSERT_TRUE(WaitFor([&] { return d->GetData("__STATE__") == "1"; }));
    // Makes the write client connect while the agent is up, so that there is a connection for the
    // stop to break.
    EXPECT_EQ(in->WriteData(writeOf("DT", {{"i3", "3"}})), "");

    peer_->Stop();
    ASSERT_TRUE(WaitFor([&] { return d->GetData("__STATE__") == "0"; }));
    ASSERT_TRUE(WaitFor([&] { return log_->Count("协议实例agent, code=SI进行SNMP断线重连发生异常，重连失败") > 0; }));
    // The write client's broken connection is dropped: the write fails now ...
    const auto failed = in->WriteData(writeOf("DT", {{"i3", "3"}}));
    // Only a non-empty answer is asked for, as the text depends on how the broken connection is
    // noticed.
    EXPECT_FALSE(failed.empty());

    // The instance keeps the port it was given, so the agent has to come back on the same one.
    ASSERT_TRUE(peer_->Start()) << peer_->Log();
    ASSERT_TRUE(WaitFor([&] { return d->GetData("__STATE__") == "1"; }));
    // ... and the next one connects again.
    EXPECT_EQ(in->WriteData(writeOf("DT", {{"i3", "3"}})), "");
    ASSERT_TRUE(run.StopAndJoin());
}

TEST_F(SnmpInstanceTest, UnreachableAgentAtStartIsRetriedEachPeriod) {
    // The offline cycle count of 1 makes the state turn to 0 soon, on the second pass that fails.
    auto d = device("DU", {pt("i1", integer(1))}, 1);
    // A port nobody listens on over TCP.
    auto in = instance(9, {d}, "tcp");
    Running run(in);
    const std::string endpoint = "tcp:127.0.0.1/9";
    // Two retries show that the attempts go on and do not end after the first failure.
    ASSERT_TRUE(WaitFor([&] { return log_->Count("协议实例Name=agent, code=SI开始重试使用" + endpoint + "进行SNMP连接") >= 2; }));
    EXPECT_GE(log_->Count("协议实例Name=agent, code=SI使用" + endpoint + "进行SNMP连接失败"), 2);
    ASSERT_TRUE(WaitFor([&] { return d->GetData("__STATE__") == "0"; }));  // the second failed pass
    // Stop must also end an instance that has had no connection at all, and the exit callback
    // still runs exactly once.
    ASSERT_TRUE(run.StopAndJoin());
    EXPECT_EQ(run.Exits(), 1);
}

TEST_F(SnmpInstanceTest, RefusedSettingsEndTheInstanceAtOnce) {
    struct Case {
        std::string name;
        std::function<void(SnmpInstance&)> change;
        std::string text;
    };
    // The first row shows that a port with trailing text is refused and not read as 16. In the
    // second, the privacy name is refused although the level is 1 and authentication is off, so
    // the name is checked at any rate for that level.
    const Case cases[] = {
        {"port", [](SnmpInstance& i) { i.Port = "16x"; }, "协议实例Name=agent, code=SI的端口配置错误，停止运行"},
        {"v3 priv name", [](SnmpInstance& i) { i.Version = 3; i.SecurityLevel = 1; i.AuthProtocol = "NoAuth"; i.PrivacyProtocol = "AES128"; },
         "协议实例Name=agent, code=SI不支持当前配置的密钥加密方式(modType)AES128， 停止运行"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = device("DR", {pt("i1", integer(1))});
        auto in = instance(peer_->Port(), {d});
        c.change(*in);
        int exits = 0;
        // Called on the test's own thread, because Run has to come back by itself: if the settings
        // were accepted, the test would hang here.
        in->Run([&] { ++exits; });
        EXPECT_EQ(exits, 1);
        // The log is shared by both rows, but their texts differ, so each count belongs to its own
        // row.
        EXPECT_EQ(log_->Count(c.text), 1);
        EXPECT_EQ(FindDevice("DR"), nullptr);
    }
    // Any transport text but "tcp" and "udp" is UDP.
    auto d = device("DX", {pt("i1", integer(1))});
    // The comparison is case-sensitive, so "TCP" in capitals falls back to UDP, and the instance's
    // field is rewritten to match.
    auto in = instance(peer_->Port(), {d}, "TCP");
    Running run(in);
    ASSERT_TRUE(WaitFor([&] { return d->GetData("i1") == "1"; }));
    EXPECT_EQ(in->Transport, "udp");
}

// Several columns serve another purpose for SNMP: BaudRate gives the version, DataBits the
// security level, Parity the context name and ModType the privacy protocol. The values all differ,
// so two swapped columns would be noticed.
TEST(SnmpDriver, StoredColumnsMapToTheInstanceFields) {
    base::StoredInstance row;
    row.Ip = "10.0.0.9";
    row.Port = "1161";
    row.Transport = "tcp";
    row.ReadCommunity = "user";
    row.AuthProtocol = "SHA";
    row.AuthPassword = "auth-pass";
    row.PrivPassword = "priv-pass";
    row.ModType = "AES";
    row.BaudRate = 3;
    row.DataBits = 2;
    row.Parity = "ctx";
    row.Retries = 4;
    auto made = SnmpDriver().MakeInstance(row, {});
    // Null if the driver made another kind of instance; the ASSERT then ends the test before the
    // pointer is used.
    auto in = std::dynamic_pointer_cast<SnmpInstance>(made);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->Ip, "10.0.0.9");
    EXPECT_EQ(in->Port, "1161");
    EXPECT_EQ(in->Transport, "tcp");
    EXPECT_EQ(in->ReadCommunity, "user");
    EXPECT_EQ(in->AuthProtocol, "SHA");
    EXPECT_EQ(in->AuthPassword, "auth-pass");
    EXPECT_EQ(in->PrivPassword, "priv-pass");
    EXPECT_EQ(in->PrivacyProtocol, "AES");
    EXPECT_EQ(in->Version, 3);
    EXPECT_EQ(in->SecurityLevel, 2);
    EXPECT_EQ(in->ContextName, "ctx");
    EXPECT_EQ(in->Retries, 4);
}

}  // namespace
}  // namespace ranvex::protocol::snmp
