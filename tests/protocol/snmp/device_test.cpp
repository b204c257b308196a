// The SNMP device's collection against a scripted client: grouping into requests,
// answers to points, missing bindings, unsupported PDU types.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "core/logger.h"
#include "support/log_capture.h"
#include "global/worker_pool.h"
#include "protocol/base/testing/fake_stores.h"
#include "protocol/snmp/snmp_device.h"

namespace ranvex::protocol::snmp {
namespace {

using models::config::Device;
using models::config::Point;
namespace psnmp = platform::snmp;
using ranvex::testing::LogCapture;

// Answers each identifier with an INTEGER of its last sub-identifier, unless told otherwise.
class ScriptedClient : public SnmpClient {
public:
    // One call as the device made it: next tells GETNEXT from GET, and names holds the identifiers
    // as FormatOid writes them, with a leading dot.
    struct Request {
        bool next;
        std::vector<std::string> names;
    };
    Result<std::vector<VarBind>> Get(const std::vector<Oid>& names) override { return answer(false, names); }
    Result<std::vector<VarBind>> GetNext(const std::vector<Oid>& names) override { return answer(true, names); }
    Result<void> Set(const std::vector<VarBind>&) override { return {}; }
    void Close() override {}

    std::vector<Request> requests;
    // Makes reads time out. The request is still recorded, so a test can tell a failed request
    // from one that was not sent.
    bool fail = false;
    bool reverse = false;     // answer in the reverse order
    std::size_t drop = 0;     // leave out the last `drop` bindings

private:
    Result<std::vector<VarBind>> answer(bool next, const std::vector<Oid>& names) {
        Request r{next, {}};
        for (const auto& n : names) r.names.push_back(psnmp::FormatOid(n));
        // Recorded before the failure check, so requests counts attempts, not successes.
        requests.push_back(r);
        if (fail) return Fail(ErrorKind::Timeout, "request timeout");
        std::vector<VarBind> out;
        for (const auto& n : names) {
            VarBind b;
            b.name = n;
            // A GETNEXT answer carries a different name from the one asked for, as a real agent's
            // would. The value still comes from the asked name: .1.3.6.1.4.1.8.30 is answered
            // under .1.3.6.1.4.1.8.30.0 with 30.
            if (next) b.name.push_back(0);
            b.value.type = psnmp::tag::kInteger;
            // back() needs an identifier with at least one part.
            b.value.integer = n.back();
            out.push_back(b);
        }
        if (reverse) std::reverse(out.begin(), out.end());
        // Runs after the reversal, so drop cuts from the end of the order actually answered. The
        // min keeps the unsigned size from wrapping when drop exceeds the number of bindings: 2
        // bindings with drop 3 leave 0.
        out.resize(out.size() - std::min(drop, out.size()));
        return out;
    }
};

Point pt(const std::string& code, const std::string& cid, const std::string& type) {
    Point p;
    p.Code = code;
    p.Name = code;
    p.Cid1 = cid;
    p.ObjectType = type;
    return p;
}

// Builds a device that has been through Init. Code and Name differ on purpose of the log checks:
// most expected lines quote SD, the request failure line quotes snmp-device. Init is checked with
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::shared_ptr<SnmpDevice> device(std::vector<Point> points) {
    Device d;
    d.Code = "SD";
    d.Name = "snmp-device";
    d.State = 1;
    auto dev = std::make_shared<SnmpDevice>("SI", d, 100, std::move(points));
    EXPECT_TRUE(dev->Init());
    return dev;
}

class SnmpDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pool is process-wide, so it is made once and left in place for later tests.
        if (!global::WorkerPool()) global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(64));
        // The logger is global too: its core is kept here and put back in TearDown, so the capture
        // does not collect lines from other tests.
        previous_ = core::AppLogger().Core();
        core::AppLogger().SetCore(log_);
    }
    void TearDown() override { core::AppLogger().SetCore(previous_); }

    // Runs one collection to its end and returns true when all of it failed. The wait group is
    // raised before the call, and Wait holds the test until the device has lowered it again, so
    // the data can be checked right after. The hook calls add up over several collections in one
    // test.
    bool collect(SnmpDevice& d, ScriptedClient& c) {
        base::WaitGroup wait;
        wait.Add(1);
        bool allFailed = d.CollectData(c, wait, [&] { ++hooks_; });
        wait.Wait();
        return allFailed;
    }

    // GoogleTest builds a new fixture for each test, so log counts and hooks_ start from zero.
    std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
    std::shared_ptr<core::LogCore> previous_;
    int hooks_ = 0;
};

TEST_F(SnmpDeviceTest, SixtyOneGetPointsAndGetNextPointsMakeThreeRequests) {
    std::vector<Point> points;
    // Written without a leading dot, while the GETNEXT identifiers below have one; both forms have
    // to work, and the GET ones appear with the dot in the recorded request.
    for (int i = 1; i <= 61; ++i) points.push_back(pt("g" + std::to_string(i), "1.3.6.1.4.1.7." + std::to_string(i), "GET"));
    for (int i = 1; i <= 30; ++i)
        points.push_back(pt("n" + std::to_string(i), ".1.3.6.1.4.1.8." + std::to_string(i), "GETNEXT"));
    auto d = device(points);
    ScriptedClient c;
    EXPECT_FALSE(collect(*d, c));
    // A request holds at most 60 names and does not mix types: 61 GET points give 60 and 1, and
    // the 30 GETNEXT points go separately. The hook runs once per request.
    ASSERT_EQ(c.requests.size(), 3u);
    EXPECT_EQ(hooks_, 3);
    EXPECT_FALSE(c.requests[0].next);
    EXPECT_EQ(c.requests[0].names.size(), 60u);
    EXPECT_EQ(c.requests[1].names, std::vector<std::string>{".1.3.6.1.4.1.7.61"});
    EXPECT_TRUE(c.requests[2].next);
    EXPECT_EQ(c.requests[2].names.size(), 30u);
    EXPECT_EQ(d->GetData("g1").value_or(""), "1");
    EXPECT_EQ(d->GetData("g61").value_or(""), "61");
    EXPECT_EQ(d->GetData("n30").value_or(""), "30");  // by position, although the name is the next one
    EXPECT_EQ(d->GetData("__STATE__").value_or(""), "1");
    EXPECT_TRUE(d->GetData("__TIME__").has_value());
}

TEST_F(SnmpDeviceTest, AnswersMatchTheirPointsOrAreMissing) {
    auto d = device({pt("a", "1.3.6.1.4.1.9.1", "GET"), pt("b", "1.3.6.1.4.1.9.2", "GET"),
                     pt("twin", "1.3.6.1.4.1.9.1", "GET"), pt("c", "1.3.6.1.4.1.9.3", "GET")});
    ScriptedClient c;
    // In reverse order the values only come out right if GET answers are matched by name. Points a
    // and twin share one identifier, and both must receive its value.
    c.reverse = true;
    collect(*d, c);
    EXPECT_EQ(d->GetData("a").value_or(""), "1");
    EXPECT_EQ(d->GetData("twin").value_or(""), "1");
    EXPECT_EQ(d->GetData("c").value_or(""), "3");

    // A binding left out: that point keeps its value and is logged; it is no failure.
    c.reverse = false;
    // The cut binding is the last one, which belongs to c. The 3 checked below is therefore left
    // over from the first collection.
    c.drop = 1;
    EXPECT_FALSE(collect(*d, c));
    EXPECT_EQ(d->GetData("c").value_or(""), "3");
    EXPECT_EQ(log_->Count("设备(code=SD)下点位(code=c)使用SNMP协议读取数据未获取到oid=.1.3.6.1.4.1.9.3对应的值"), 1);
}

TEST_F(SnmpDeviceTest, FailedRequestsAndUnsupportedTypes) {
    // Two types make two requests, hence two failure lines below and a result of true, since none
    // succeeded.
    auto d = device({pt("a", "1.3.6.1.4.1.9.1", "GET"), pt("b", "1.3.6.1.4.1.9.2", "GETNEXT")});
    ScriptedClient c;
    c.fail = true;
    EXPECT_TRUE(collect(*d, c));
    EXPECT_EQ(log_->Count("设备snmp-device使用SNMP协议读取数据发生异常"), 2);

    // Only unsupported types: nothing is sent, the device counts as answering.
    auto bulk = device({pt("x", "1.3.6.1.4.1.9.1", "GETBULK"), pt("y", "1.3.6.1.4.1.9.2", "SET")});
    ScriptedClient quiet;
    EXPECT_FALSE(collect(*bulk, quiet));
    EXPECT_TRUE(quiet.requests.empty());
    EXPECT_EQ(log_->Count("设备(code=SD)使用SNMP协议目前仅适配了GET、GETNEXT,暂未适配当前的报文类型:GETBULK"), 1);
    EXPECT_EQ(log_->Count("设备(code=SD)使用SNMP协议目前仅适配了GET、GETNEXT,暂未适配当前的报文类型:SET"), 1);
    EXPECT_EQ(bulk->GetData("__STATE__").value_or(""), "1");

    // An identifier that is no identifier fails its request without sending it.
    auto bad = device({pt("e", "", "GET")});
    ScriptedClient none;
    EXPECT_TRUE(collect(*bad, none));
    EXPECT_TRUE(none.requests.empty());
}

TEST_F(SnmpDeviceTest, FormulasAndNoPoints) {
    Point scaled = pt("s", "1.3.6.1.4.1.9.40", "GET");
    scaled.ValueFormula = "${value} / 10";
    Point broken = pt("f", "1.3.6.1.4.1.9.7", "GET");
    broken.ValueFormula = "${value} +";
    auto d = device({scaled, broken});
    ScriptedClient c;
    collect(*d, c);
    // The identifier ends in 40, so the client answers 40 and the formula makes it 4.
    EXPECT_EQ(d->GetData("s").value_or(""), "4");
    // A formula that cannot be evaluated leaves the raw value in place, here the 7 from the
    // identifier, and logs one line.
    EXPECT_EQ(d->GetData("f").value_or(""), "7");
    EXPECT_EQ(log_->Count("设备(code=SD)下点位(code=f)读取的数据使用公式${value} +进行格式化时发生异常"), 1);

    auto empty = device({});
    // The line is already there before any collection, so it comes from setting the device up.
    EXPECT_EQ(log_->Count("设备(code=SD)中的没有配置有效的数据读取点位"), 1);
    EXPECT_TRUE(empty->ReadGroups()->empty());
    ScriptedClient none;
    EXPECT_TRUE(collect(*empty, none));  // no group: counts as all failed
}

TEST_F(SnmpDeviceTest, ARefreshWithoutPointsClearsTheGroups) {
    auto d = device({pt("a", "1.3.6.1.4.1.9.1", "GET")});
    // Makes sure there is a group to lose, so that the empty result after the refresh means
    // something.
    ASSERT_EQ(d->ReadGroups()->size(), 1u);
    base::testing::FakeStores stores;
    // The stored row is a copy of the device's own and no points are stored, so the refresh
    // changes nothing but the points.
    stores.device = *d->DeviceRow();
    // The stores have to be bound before UpdateConfig, which reads the new configuration through
    // them. Its second callback runs Init again, as device() did at the start.
    d->SetStores(stores.Bind());
    d->UpdateConfig([] {}, [&] { d->Init(); });
    ASSERT_EQ(d->RefreshConfigCount(), 0);
    EXPECT_TRUE(d->ReadGroups()->empty());
    ScriptedClient c;
    EXPECT_TRUE(collect(*d, c));  // nothing stale is read
    EXPECT_TRUE(c.requests.empty());
}

TEST_F(SnmpDeviceTest, DevicesOfOneModelShareTheirReadGroupsUntilARefresh) {
    auto modelDevice = [](std::string code, std::vector<Point> points) {
        Device d;
        d.Code = std::move(code);
        // Both devices carry this model code, which is what lets them share points and groups.
        d.ModelCode = "snmp-shared-model";
        d.State = 1;
        auto dev = std::make_shared<SnmpDevice>("SI", d, 100, std::move(points));
        EXPECT_TRUE(dev->Init());
        return dev;
    };
    const std::vector<Point> rows{pt("a", "1.3.6.1.4.1.9.1", "GET"), pt("b", "1.3.6.1.4.1.9.2", "GETNEXT")};
    auto d1 = modelDevice("S1", rows), d2 = modelDevice("S2", rows);
    // Compares addresses, not contents: two equal but separate lists would fail here.
    EXPECT_EQ(d1->Points().get(), d2->Points().get());
    EXPECT_EQ(d1->ReadGroups().get(), d2->ReadGroups().get());

    // A refresh of one device with other rows gives it groups of its own; the other keeps its groups.
    base::testing::FakeStores stores;
    stores.device = *d1->DeviceRow();
    stores.points = {pt("c", "1.3.6.1.4.1.9.3", "GET")};
    d1->SetStores(stores.Bind());
    d1->UpdateConfig([] {}, [&] { d1->Init(); });
    // Groups are keyed by type, then split into requests. After the refresh d1 has just the stored
    // point c in its first GET request.
    ASSERT_EQ(d1->ReadGroups()->at("GET").at(0).Oids, std::vector<std::string>{".1.3.6.1.4.1.9.3"});
    // One GET and one GETNEXT group, as before the refresh of d1.
    ASSERT_EQ(d2->ReadGroups()->size(), 2u);
    EXPECT_EQ(d2->ReadGroups()->at("GET").at(0).Oids, std::vector<std::string>{".1.3.6.1.4.1.9.1"});
    ScriptedClient c;
    EXPECT_FALSE(collect(*d2, c));
    EXPECT_EQ(d2->GetData("a"), "1");
    // Only d2 was collected, so a value under a in d1 would mean that the two devices share data
    // as well as groups.
    EXPECT_FALSE(d1->GetData("a"));
}

}  // namespace
}  // namespace ranvex::protocol::snmp
