/*
 * Drives a single IEC 104 device object without a network link, handing it decoded units as a
 * common address with pairs of object address and value. Init builds the index of points from the
 * configuration, and resolveData looks each object up there, stores its text and pushes the
 * changes. The link's address sizes have to be set before Init, because Init checks the configured
 * addresses against them. The fixture's two recorders show the results: the maps pushed with the
 * ends of push cycles, and the lines logged.
 */
#include <gtest/gtest.h>

#include "global/worker_pool.h"
#include "protocol/iec104/iec104_device.h"
#include "protocol/iec104/support.h"

namespace ranvex::protocol::iec104 {
namespace {

using namespace testing;
using models::config::Device;
using models::config::Point;

// Start holds the object address and Length the common address. A common address of 0 means the
// device's own, taken from SlaveId.
Point pt(std::string code, std::int64_t ioa, std::int64_t ca = 0, std::string formula = "") {
    Point p;
    p.Code = std::move(code);
    p.Name = p.Code;
    p.Start = ioa;
    p.Length = ca;
    p.ValueFormula = std::move(formula);
    return p;
}

Device dev(std::string slave = "7") {
    Device d;
    d.Code = "D1";
    d.Name = "dev1";
    d.SlaveId = std::move(slave);
    d.State = 1;
    d.PushType = 2;
    return d;
}

class DeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!global::WorkerPool()) global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(16));
    }
    Pushes pushes;
    LogCapture log;
};

TEST_F(DeviceTest, PointIndexByCommonAndObjectAddress) {
    // The points use both ways to a common address: "a" falls back to "007", read as 7, while the
    // other three name 9 themselves.
    auto d = std::make_shared<IEC104Device>("PI", dev("007"), 0,
                                            std::vector<Point>{pt("a", 100), pt("b", 5, 9), pt("first", 6, 9),
                                                               pt("second", 6, 9)});
    ASSERT_TRUE(d->Init());
    auto cas = d->getCommonAddrs();
    // Sorted because the order of the list is not part of what is tested. The three points at 9
    // give that address once.
    std::sort(cas.begin(), cas.end());
    EXPECT_EQ(cas, (std::vector<int>{7, 9}));

    // Object 100 exists at common address 7 only, so its value here must not reach "a"; the next
    // unit tries the same with object 5 and "b".
    d->resolveData(9, {{5, Value{std::int16_t{-16384}}}, {6, Value{true}}, {100, Value{false}}});
    d->resolveData(7, {{100, Value{1000000.0f}}, {5, Value{true}}});
    d->resolveData(3, {{100, Value{false}}});
    auto data = d->GetDataMap().value();
    EXPECT_EQ(data["a"], "1e+06");
    EXPECT_EQ(data["b"], "-16384");
    EXPECT_EQ(data.count("first"), 0u) << "the later point of one address wins";
    EXPECT_EQ(data["second"], "true");
    EXPECT_EQ(data.count("__STATE__"), 0u) << "no state before a connection event";
    EXPECT_EQ(pushes.Ends(), 2u) << "a unit at an address without points does nothing, not even __TIME__";
}

// Works on a copy of the wide parameters, so the shared set stays as it is for other tests.
internal::iecp5::asdu::Params linkParams(int commonAddrSize, int infoObjAddrSize = 3) {
    auto p = internal::iecp5::asdu::WideParams;
    p.CommonAddrSize = commonAddrSize;
    p.InfoObjAddrSize = infoObjAddrSize;
    return p;
}

// An address must be 1 or more and fit the link's size. With one octet, 255 is refused since it
// reads back as the global address, while 65535 names that address and is accepted. One point with
// an address that does not fit refuses the whole device.
TEST_F(DeviceTest, CommonAddressesThatCannotBeUsedAreRefused) {
    struct Case {
        const char* name;
        std::string slave;
        std::vector<Point> points;
        int size;
        bool ok;
    };
    const Case cases[] = {
        {"not a number", "7a", {pt("a", 1)}, 2, false},
        {"empty", "", {pt("a", 1)}, 2, false},
        {"signed", "+12", {pt("a", 1)}, 2, true},
        {"zero", "0", {pt("a", 1)}, 2, false},
        {"zero, one octet", "0", {pt("a", 1)}, 1, false},
        {"highest of one octet", "254", {pt("a", 1)}, 1, true},
        {"255 of one octet reads back as the global address", "255", {pt("a", 1)}, 1, false},
        {"global address, one octet", "65535", {pt("a", 1)}, 1, true},
        {"past one octet", "300", {pt("a", 1)}, 1, false},
        {"a point's address past one octet", "7", {pt("a", 1), pt("b", 1, 256)}, 1, false},
        {"highest of two octets", "65535", {pt("a", 1)}, 2, true},
        {"past two octets", "70000", {pt("a", 1)}, 2, false},
        {"negative", "-1", {pt("a", 1)}, 2, false},
        {"unused own address", "70000", {pt("a", 1, 9)}, 2, true},
    };
    int refused = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = std::make_shared<IEC104Device>("PI", dev(c.slave), 0, c.points);
        // Has to come before Init, which measures the addresses against these sizes.
        d->SetLinkParams(linkParams(c.size));
        EXPECT_EQ(d->Init().has_value(), c.ok);
        // A refused device lists no common address, which leaves nothing to interrogate for it.
        EXPECT_EQ(d->getCommonAddrs().empty(), !c.ok);
        refused += !c.ok;
    }
    // The log gathers lines over all the cases, so one check at the end proves one line for each
    // refused device.
    EXPECT_EQ(log.Count("IEC104Device Init时处理公共地址配置时发生异常,请检查设备的配置字段slaveId是否为数字"), refused);
}

// An object address the link's address size cannot carry leaves its point out (the
// others stay); it is never cut to the object address of another point.
TEST_F(DeviceTest, ObjectAddressesPastTheAddressSizeLeaveThePointOut) {
    struct Case {
        const char* name;
        int size;
        std::int64_t start;
        bool kept;
    };
    const Case cases[] = {
        {"2^32 + 5 is not object 5", 3, (std::int64_t{1} << 32) + 5, false},
        {"highest of three octets", 3, 0xFFFFFF, true},
        {"past three octets", 3, 0x1000000, false},
        {"negative", 3, -1, false},
        {"highest of two octets", 2, 0xFFFF, true},
        {"past two octets", 2, 0x10000, false},
        {"highest of one octet", 1, 0xFF, true},
        {"past one octet", 1, 0x100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = std::make_shared<IEC104Device>("PI", dev(), 0, std::vector<Point>{pt("in", 1), pt("p", c.start)});
        d->SetLinkParams(linkParams(2, c.size));
        // Init succeeds even when "p" is left out: unlike a bad common address, a bad object
        // address costs only its own point.
        ASSERT_TRUE(d->Init());
        const std::string line =
            "设备(code=D1)下点位(code=p)配置的信息对象地址Start为" + std::to_string(c.start) + "，超出了信息对象地址长度";
        EXPECT_EQ(log.Count(line), c.kept ? 0 : 1);
        // Offers the start address cut to 32 and to 24 bits as well. 2^32 + 5 becomes 5 both
        // times, so a point indexed under a cut address would receive "true" here.
        d->resolveData(7, {{1, Value{true}}, {static_cast<std::uint32_t>(c.start), Value{true}},
                           {static_cast<std::uint32_t>(c.start) & 0xFFFFFFu, Value{true}}});
        EXPECT_EQ(d->GetData("in").value_or("-"), "true");
        EXPECT_EQ(d->GetData("p").value_or("-"), c.kept ? "true" : "-");
    }
}

TEST_F(DeviceTest, ChangesFormulasAndState) {
    Point withOffline = pt("s", 2);
    withOffline.OfflineValue = "-";
    // Even with this switched off, a repeated value is not pushed again, as the second unit below
    // shows.
    withOffline.UseValueChange = false;
    auto d = std::make_shared<IEC104Device>(
        "PI", dev(), 0, std::vector<Point>{pt("twice", 1, 0, "${value}*2"), withOffline, pt("bad", 3, 0, "${value}+")});
    ASSERT_TRUE(d->Init());

    d->resolveData(7, {{1, Value{std::int16_t{100}}}, {2, Value{true}}, {3, Value{std::int16_t{5}}}});
    EXPECT_EQ(d->GetData("twice").value_or(""), "200");
    // When the formula fails, the value is stored as it was read and the failure is logged, so the
    // point is not lost.
    EXPECT_EQ(d->GetData("bad").value_or(""), "5");
    EXPECT_EQ(log.Count("设备(code=D1)下点位(code=bad)读取的数据使用公式${value}+进行格式化时发生异常"), 1);
    auto first = pushes.Take();
    ASSERT_EQ(first.size(), 1u);
    // The three objects of one unit leave in one push, not in three.
    EXPECT_EQ(first[0], (nlohmann::json{{"twice", "200"}, {"s", "true"}, {"bad", "5"}}));

    const auto ends = pushes.Ends();
    d->resolveData(7, {{2, Value{true}}});
    EXPECT_TRUE(pushes.Take().empty()) << "the same state again is no change";
    EXPECT_EQ(pushes.Ends(), ends + 1) << "but the cycle ends all the same";

    // The argument true means offline and is stored as __STATE__ "0". The second call changes
    // nothing and pushes nothing, so three calls give two maps.
    d->SetDeviceState(true);
    d->SetDeviceState(true);
    d->SetDeviceState(false);
    auto states = pushes.Take();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0], (nlohmann::json{{"__STATE__", "0"}, {"s", "-"}}));
    EXPECT_EQ(states[1], (nlohmann::json{{"__STATE__", "1"}}));
    EXPECT_EQ(d->GetData("s").value_or(""), "-") << "offline values stay until new values arrive";

    ASSERT_TRUE(d->Init());
    EXPECT_TRUE(d->GetDataMap().value().empty()) << "a refresh starts from an empty map";
}

}  // namespace
}  // namespace ranvex::protocol::iec104
