/*
 * Covers the path from configured points to polled values and back to writes. The first tests need
 * no network: they size read groups against encoded octets, match answers to points, convert write
 * texts and map a stored row to an instance. The later ones run the instance's loop in a thread
 * against a controller process on the far side of a veth pair and wait on the device's stored
 * values. There the order matters: the controller must be listening before the loop starts, and
 * the loop must be stopped and joined before the objects it uses go away.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "internal/bacnet/btypes/names.h"
#include "internal/bacnet/encoding/encoding.h"
#include "peers/bacnet/device_peer.h"
#include "platform/net/udp_socket.h"
#include "protocol/bacnet/bacnet_instance.h"
#include "protocol/base/engine_hooks.h"
#include "support/log_capture.h"
#include "support/netns.h"
#include "support/peer.h"
#include "support/wait_for.h"

namespace ranvex::protocol::bacnet {
namespace {

using namespace std::chrono_literals;
using ranvex::testing::WaitFor;
using namespace internal::bacnet;
using models::config::Device;
using models::config::Point;
using Clock = std::chrono::steady_clock;

// The default dataType 1 makes a written text a float; 0 makes it an unsigned integer and 2 a
// double, as the conversion table below shows.
Point pt(std::string code, std::string type, std::int64_t instance, std::int64_t dataType = 1) {
    Point p;
    p.Code = std::move(code);
    p.Name = p.Code;
    p.ObjectType = std::move(type);
    p.InstanceNum = instance;
    p.DataType = dataType;
    return p;
}

Device dev(std::string code = "D1") {
    Device d;
    d.Code = std::move(code);
    d.Name = d.Code;
    d.State = 1;
    d.PushType = 2;
    return d;
}

// The encoded answer of a group whose every object answers a Real: the
// estimate must hold for the real octets.
std::size_t realAnswerOctets(const ReadGroup& g) {
    // Three header octets, then 16 per object: identifier 5, opening tag 1, property 2, opening
    // tag 1, Real 5, two closing tags. 92 objects give 3 + 92 * 16 = 1475 octets, 93 give 1491.
    encoding::Encoder e;
    e.write8(0x30);
    e.write8(1);
    e.write8(14);
    for (const auto& o : g.Objects) {
        e.contextObjectID(0, o.ID.Type, o.ID.Instance);
        e.openingTag(1);
        e.contextUnsigned(2, 85);
        e.openingTag(4);
        e.AppData(1.5f);
        e.closingTag(4);
        e.closingTag(1);
    }
    return e.Bytes().size();
}

TEST(ReadGroups, SizedByOctetsNotByCount) {
    std::vector<Point> points;
    for (int i = 1; i <= 3000; ++i) points.push_back(pt("p" + std::to_string(i), "AnalogInput", i));
    struct Case {
        std::uint32_t maxApdu;
        std::size_t perGroup;
    };
    // A limit of 2000 gives the same 92 objects as 1476, so a larger limit does not make larger
    // groups. With 128, seven objects take 115 octets and an eighth would make 131.
    for (auto c : {Case{1476, 92}, Case{2000, 92}, Case{480, 29}, Case{128, 7}}) {
        SCOPED_TRACE(c.maxApdu);
        auto groups = BuildReadGroups(points, c.maxApdu);
        // Rounds up, since the last group may be partly filled: 3000 points at 92 a group need 33
        // groups, at 7 a group 429.
        ASSERT_EQ(groups.size(), (3000 + c.perGroup - 1) / c.perGroup);
        EXPECT_EQ(groups[0].Objects.size(), c.perGroup);
        // At the boundary: the answer fits, one object more would not.
        EXPECT_LE(realAnswerOctets(groups[0]), GroupBudget(c.maxApdu));
        ReadGroup more = groups[0];
        // Groups fill in point order, so the point at index perGroup is the first one that did not
        // go into group 0.
        more.Objects.push_back(PointObject(points[c.perGroup]));
        EXPECT_GT(realAnswerOctets(more), GroupBudget(c.maxApdu));
        // The request fits too.
        encoding::Encoder req;
        btypes::MultiplePropertyData m;
        m.Objects = groups[0].Objects;
        // The two network-layer octets that precede the request are counted as well, so the check
        // is slightly stricter than for the answer, which is measured from its APDU header on.
        req.write16(0x0104);
        req.ReadMultipleProperty(1, m);
        EXPECT_LE(req.Bytes().size(), GroupBudget(c.maxApdu));
    }
    // A limit of 0 means no splitting: all 3000 points land in one group.
    EXPECT_EQ(BuildReadGroups(points, 0).size(), 1u);
    EXPECT_TRUE(BuildReadGroups({}, 1476).empty());

    // Binary points answer fewer octets, so more fit a group.
    std::vector<Point> binary;
    for (int i = 1; i <= 200; ++i) binary.push_back(pt("b" + std::to_string(i), "BinaryInput", i));
    // An enumerated value takes two octets with its tag where a Real takes five, so an object's
    // answer shrinks from 16 octets to 13.
    EXPECT_GT(BuildReadGroups(binary, 1476)[0].Objects.size(), 92u);
    // An unknown type name is not refused: it falls back to type 0, the number of an analog input,
    // and keeps its instance.
    EXPECT_EQ(PointObject(pt("x", "NoSuchType", 5)).ID, (btypes::ObjectID{0, 5}));
}

TEST(BacnetDevice, InstancesBeyondTheIdentifierAreLeftOut) {
    // An object identifier has 22 bits for the instance, so 4194303 (2^22 - 1) is the largest that
    // fits. Init still succeeds with the other two points configured; they are missing only from
    // the read groups.
    auto d = std::make_shared<BacnetDevice>("PI", dev(), 1000,
                                            std::vector<Point>{pt("ok", "AnalogInput", 4194303),
                                                               pt("big", "AnalogInput", 4194304),
                                                               pt("neg", "AnalogInput", -1)});
    ASSERT_TRUE(d->Init());
    d->InitReadGroup(1476);
    auto groups = d->Groups();
    ASSERT_EQ(groups->size(), 1u);
    ASSERT_EQ(groups->at(0).Points.size(), 1u);
    EXPECT_EQ(groups->at(0).Points[0].Code, "ok");
}

TEST(BacnetDevice, DevicesOfOneModelShareTheirReadGroupsPerLimit) {
    const std::vector<Point> rows{pt("a", "AnalogInput", 1), pt("b", "BinaryInput", 2)};
    std::vector<std::shared_ptr<BacnetDevice>> devices;
    for (const char* code : {"B1", "B2", "B3"}) {
        auto row = dev(code);
        row.ModelCode = "bacnet-shared-model";
        devices.push_back(std::make_shared<BacnetDevice>("PI", row, 1000, rows));
        ASSERT_TRUE(devices.back()->Init());
    }
    devices[0]->InitReadGroup(1476);
    devices[1]->InitReadGroup(1476);
    devices[2]->InitReadGroup(128);
    // Comparing pointers shows that the groups are one shared object, not equal copies. A
    // different limit gets its own set, even though these two points fit one group either way.
    EXPECT_EQ(devices[0]->Groups().get(), devices[1]->Groups().get());
    EXPECT_NE(devices[2]->Groups().get(), devices[0]->Groups().get());
    ASSERT_EQ(devices[0]->Groups()->size(), 1u);
    EXPECT_EQ(devices[0]->Groups()->at(0).Points.size(), 2u);
}

btypes::Object answerObject(btypes::ObjectType type, btypes::ObjectInstance instance, btypes::Value v) {
    // The empty last member means no access error; a test that wants a refused property sets it
    // afterwards.
    return btypes::Object{"", "", {type, instance}, {btypes::Property{85, btypes::kArrayAll, std::move(v), 0, {}}}};
}

TEST(BacnetDevice, AnswersByTypeAndInstance) {
    Point scaled = pt("scaled", "AnalogValue", 2);
    scaled.ValueFormula = "${value} * 10";
    std::vector<Point> points{pt("ai1", "AnalogInput", 1), pt("ao1", "AnalogOutput", 1), pt("bo1", "BinaryOutput", 1),
                              pt("missing", "AnalogInput", 9), pt("denied", "AnalogInput", 3), scaled};
    auto d = std::make_shared<BacnetDevice>("PI", dev(), 1000, points);
    ASSERT_TRUE(d->Init());
    d->SetValue("missing", "old");
    d->SetValue("denied", "kept");
    btypes::Object denied = answerObject(0, 3, btypes::Null{});
    denied.Properties[0].AccessError = btypes::PropertyAccessError{2, 32};
    // The answers come in another order than the points, and three of them have instance 1, so
    // neither position nor instance alone could pair them correctly. No answer carries analog
    // input 9, which is why "missing" keeps its old value; "denied" keeps its value because its
    // property holds an access error.
    d->resolveData({answerObject(1, 1, 7.5f), answerObject(0, 1, 21.5f), answerObject(4, 1, std::uint32_t{1}),
                    denied, answerObject(2, 2, 1.5f)},
                   points);
    EXPECT_EQ(d->GetData("ai1"), "21.5");
    EXPECT_EQ(d->GetData("ao1"), "7.5");
    EXPECT_EQ(d->GetData("bo1"), "1");
    EXPECT_EQ(d->GetData("missing"), "old");
    EXPECT_EQ(d->GetData("denied"), "kept");
    // The formula is applied to the decoded value before it is stored: 1.5 * 10 is kept as "15",
    // without a decimal part.
    EXPECT_EQ(d->GetData("scaled"), "15");
}

TEST(WriteValues, ConversionByDataType) {
    struct Case {
        std::string text;
        std::int64_t dataType;
        std::optional<WriteValue> want;  // none: refused
    };
    // Type 0 cuts the fraction off towards zero and then wraps into 32 bits: -3.9 becomes -3,
    // stored as 4294967296 - 3 = 4294967293. Values that are not finite or are far too large are
    // refused. 1e39 exceeds a float, which ends near 3.4e38, but fits the double of type 2. Types
    // 3 and 7 pass the text on unchanged, even when empty.
    const Case cases[] = {
        {"3.9", 0, std::uint32_t{3}},
        {"-1", 0, std::uint32_t{4294967295u}},
        {"-3.9", 0, std::uint32_t{4294967293u}},
        {"+7", 0, std::uint32_t{7}},
        {"NaN", 0, std::nullopt},
        {"inf", 0, std::nullopt},
        {"1e30", 0, std::nullopt},
        {"abc", 1, std::nullopt},
        {"1e39", 1, std::nullopt},
        {"", 1, std::nullopt},
        {"21.5", 1, 21.5f},
        {"1e39", 2, 1e39},
        {"0.1", 2, 0.1},
        {"abc", 3, std::string("abc")},
        {"", 7, std::string("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + "/" + std::to_string(c.dataType));
        auto got = ConvertWriteValue(c.text, c.dataType);
        if (!c.want) {
            EXPECT_FALSE(got);
        } else {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, *c.want);
        }
    }
    EXPECT_EQ(ConvertWriteValue("abc", 1).error().message, "parsing \"abc\": invalid syntax");
}

TEST(BacnetDriver, StoredColumnsMapToTheInstance) {
    base::StoredInstance row;
    row.Ip = "10.0.0.1";
    row.Port = "47809";
    // The stored Transport column supplies the name of the network interface.
    row.Transport = "eth1";
    row.BacnetDeviceId = 7049;
    auto made = BacnetDriver().MakeInstance(row, {});
    auto instance = std::dynamic_pointer_cast<BacnetInstance>(made);
    ASSERT_TRUE(instance);
    EXPECT_EQ(std::vector<std::string>({instance->Ip, instance->Port, instance->InterfaceName}),
              std::vector<std::string>({"10.0.0.1", "47809", "eth1"}));
    EXPECT_EQ(instance->BacnetDeviceId, 7049);
}

// ---- the instance against the node-bacnet device --------------------------

using Peer = testpeers::BacnetDevicePeer;

int freePort() {
    int port = 47809;
    if (auto probe = platform::net::UdpSocket::Bind(0)) {
        // Binding port 0 lets the system pick a port. The probe is closed before the number is
        // returned so that it does not hold the port itself; if the bind fails, 47809 is used.
        port = (*probe)->LocalPort();
        (*probe)->Close();
    }
    return port;
}

// The instance on this side of a veth pair, the controller on the far side;
// both on one port.
std::shared_ptr<BacnetInstance> instanceFor(std::shared_ptr<BacnetDevice> device, const testsupport::PeerNetns& hosts,
                                            int port) {
    auto instance = std::make_shared<BacnetInstance>(BacnetInstance::DeviceList{std::move(device)});
    instance->Code = "B1";
    instance->Name = "bacnet";
    instance->Period = 100;
    // Ip names the controller on the far side, while InterfaceName is the local end of the pair.
    instance->Ip = hosts.ThereIp();
    instance->Port = std::to_string(port);
    instance->BacnetDeviceId = 7049;
    instance->InterfaceName = hosts.HereInterface();
    instance->ClientTimings.answer = 300ms;
    return instance;
}

// Runs the instance's loop; stops and joins it on every way out.
class Looping {
public:
    explicit Looping(std::shared_ptr<BacnetInstance> in) : in_(std::move(in)) {
        ended_ = done_.get_future();
        // The thread uses this object's members through the captured pointer, so it starts only
        // once they are all built, and the destructor joins it before they are destroyed.
        t_ = std::thread([this] { in_->Run([this] { done_.set_value(); }); });
    }
    ~Looping() { StopAndJoin(); }
    bool StopAndJoin() {
        // A call after the join returns true at once, so the destructor may follow an explicit
        // stop.
        if (!t_.joinable()) return true;
        in_->Stop();
        // The 20 seconds bound only the verdict: the join below still waits until Run returns,
        // however long that takes.
        bool ended = ended_.wait_for(20s) == std::future_status::ready;
        t_.join();
        return ended;
    }

private:
    std::shared_ptr<BacnetInstance> in_;
    std::promise<void> done_;
    std::future<void> ended_;
    std::thread t_;
};

// Texts of 300 characters: the controller aborts every answer that would not
// fit one APDU. The group is split at the first cycle, and from then on every
// cycle reads every point with no abort and no failed request.
TEST(BacnetInstanceWithPeer, LongTextsAreReadEveryCycle) {
    RANVEX_REQUIRE_PEER(Peer::Installed()) << "node-bacnet is not installed (scripts/install-deps)";
    RANVEX_REQUIRE_TEST_NETNS();
    testsupport::PeerNetns hosts;
    ASSERT_TRUE(hosts.Ready());
    const int port = freePort();
    Peer peer(port, 20, hosts.ThereIp(), hosts.Enter(), {"--texts", "6", "--text-length", "300"});
    ASSERT_TRUE(WaitFor([&] { return peer.Count("listening") >= 1; }, 30s)) << peer.Output();

    std::vector<Point> points;
    for (int i = 1; i <= 20; ++i) points.push_back(pt("ai" + std::to_string(i), "AnalogInput", i));
    for (int i = 1; i <= 6; ++i) points.push_back(pt("cs" + std::to_string(i), "CharacterString", i));
    auto device = std::make_shared<BacnetDevice>("PI", dev(), 100, points);
    ranvex::testing::ScopedLogCapture logs;
    Looping loop(instanceFor(device, hosts, port));

    // "text 6 " has 7 characters, and 293 more make the 300 the controller was started with; the
    // filler is the sixth letter for text 6 and 'a' for text 1.
    const std::string text6 = "text 6 " + std::string(293, 'f');
    ASSERT_TRUE(WaitFor([&] { return device->GetData("cs6") == text6 && device->GetData("__STATE__") == "1"; }, 30s))
        << peer.Output() << logs.cap->All();
    EXPECT_EQ(device->GetData("cs1"), "text 1 " + std::string(293, 'a'));
    EXPECT_EQ(device->GetData("ai20"), "10");
    const auto aborts = peer.Count("\"abort\"");
    EXPECT_GE(aborts, 1u);
    // 26 is the number of all points, 20 analog and 6 text, so a group that was never split would
    // fail here.
    for (const auto& g : *device->Groups()) EXPECT_LT(g.Objects.size(), 26u);

    // Three more cycles: each ends with a new time stamp.
    for (int cycle = 0; cycle < 3; ++cycle) {
        auto stamp = device->GetData("__TIME__");
        ASSERT_TRUE(WaitFor([&] { return device->GetData("__TIME__") != stamp; }, 30s)) << cycle;
    }
    EXPECT_EQ(peer.Count("\"abort\""), aborts);
    // The capture began before the loop, so this covers the first cycle too: the aborts that led
    // to the split must not be logged as failed reads.
    EXPECT_EQ(logs.cap->Count("使用Bacnet协议读取数据发生异常"), 0) << logs.cap->All();
    EXPECT_TRUE(loop.StopAndJoin());
}

TEST(BacnetInstanceWithPeer, PollsWritesGoesOfflineAndRecovers) {
    RANVEX_REQUIRE_PEER(Peer::Installed()) << "node-bacnet is not installed (scripts/install-deps)";
    RANVEX_REQUIRE_TEST_NETNS();
    testsupport::PeerNetns hosts;
    ASSERT_TRUE(hosts.Ready());
    const int port = freePort();
    Peer peer(port, 150, hosts.ThereIp(), hosts.Enter());
    ASSERT_TRUE(WaitFor([&] { return peer.Count("listening") >= 1; }, 30s)) << peer.Output();

    std::vector<Point> points;
    for (int i = 1; i <= 150; ++i) points.push_back(pt("ai" + std::to_string(i), "AnalogInput", i));
    Point av = pt("av1", "AnalogValue", 1);
    Point bo = pt("bo1", "BinaryOutput", 1, 0);
    points.push_back(av);
    points.push_back(bo);
    Device row = dev();
    // With 0 the first failed cycle already puts the device offline, which keeps the wait after
    // the kill short.
    row.OfflineDurationCycle = 0;
    auto device = std::make_shared<BacnetDevice>("PI", row, 100, points);
    auto instance = instanceFor(device, hosts, port);

    std::promise<void> ended;
    std::thread runner([&] { instance->Run([&] { ended.set_value(); }); });
    auto endedFuture = ended.get_future();
    // A failed assertion returns early: the loop is still stopped and joined.
    struct JoinAtEnd {
        BacnetInstance& in;
        std::thread& t;
        // Declared after the thread and the promise, so it is destroyed before them. A std::thread
        // destroyed while still joinable ends the process, and the loop's callback still needs the
        // promise.
        ~JoinAtEnd() {
            if (!t.joinable()) return;
            in.Stop();
            t.join();
        }
    } joinAtEnd{*instance, runner};

    // The controller's analog inputs answer half their instance number: 75 for 150, 1.5 for 3. The
    // state is awaited too because it is set after the values.
    ASSERT_TRUE(WaitFor([&] { return device->GetData("ai150") == "75" && device->GetData("__STATE__") == "1"; }, 30s));
    EXPECT_GT(device->Groups()->size(), 1u);  // 152 points do not fit one answer
    EXPECT_EQ(device->GetData("ai3"), "1.5");

    // A write while the loop polls on the same port.
    models::common::WriteDataParams w;
    w.PiCode = "B1";
    w.DeviceValues.push_back({"D1", {{"av1", "42.5"}, {"bo1", "1"}, {"nope", "1"}}});
    // "nope" is no point of the device; it adds nothing to the returned text, and the other two
    // values are still written.
    EXPECT_EQ(instance->WriteData(w), "");
    EXPECT_TRUE(WaitFor([&] { return device->GetData("av1") == "42.5"; }, 30s));
    auto out = peer.Output();
    EXPECT_NE(out.find(R"("type":2,"instance":1,"property":85,"priority":1,"tag":4,"value":42.5)"), std::string::npos);
    // Tag 9 is an enumerated value: the text converts to an unsigned under dataType 0, but a
    // binary output is written as enumerated. The analog value above goes out as a Real, tag 4.
    EXPECT_NE(out.find(R"("type":4,"instance":1,"property":85,"priority":1,"tag":9,"value":1)"), std::string::npos);

    models::common::WriteDataParams bad;
    bad.DeviceValues.push_back({"D1", {{"av1", "abc"}}});
    EXPECT_EQ(instance->WriteData(bad),
              "设备(code=D1)下点位(code=av1)写入数据数据根据类型配置dataType=1进行数据转换发生异常\n");

    // The controller goes away: offline; it comes back: online again.
    peer.Kill();
    ASSERT_TRUE(WaitFor([&] { return device->GetData("__STATE__") == "0"; }, 30s));
    peer.Start();
    ASSERT_TRUE(WaitFor([&] { return device->GetData("__STATE__") == "1"; }, 60s));

    instance->Stop();
    // Waiting on the future first makes a loop that does not end fail here with a clear assertion
    // before the join.
    ASSERT_EQ(endedFuture.wait_for(20s), std::future_status::ready);
    runner.join();
    models::common::WriteDataParams late;
    late.DeviceValues.push_back({"D1", {{"av1", "1"}}});
    // A write after the stop is refused with a text that names the instance, instead of being
    // sent.
    EXPECT_EQ(instance->WriteData(late), "协议实例Name=bacnet, code=B1已被标记为停止运行，无法执行数据写入命令\n");
}

}  // namespace
}  // namespace ranvex::protocol::bacnet
