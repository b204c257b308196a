// The device's cycle against a scripted line: grouping, decoding into the data map,
// online state and the offline alarm.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"
#include "global/worker_pool.h"
#include "protocol/base/engine_hooks.h"
#include "protocol/dianzong/dianzong_device.h"

namespace ranvex::protocol::dianzong {
namespace {

using internal::dianzong::Failure;
using internal::dianzong::Outcome;
using internal::dianzong::ProtocolDataUnit;
using models::config::Device;
using models::config::Point;

// Start and Length count bytes of INFO, each written as two hex digits: start 2 with length 2
// picks "3412" out of "09C43412".
Point pt(std::string code, std::string cid2, std::int64_t start, std::int64_t length, std::int64_t dataType = 2,
         std::string cid1 = "2A") {
    Point p;
    p.Code = std::move(code);
    p.Name = p.Code;
    p.Ver = "21";
    p.Cid1 = std::move(cid1);
    p.Function = std::move(cid2);
    p.Start = start;
    p.Length = length;
    p.DataType = dataType;
    return p;
}

// An enabled device with change pushes. The offline settings keep their defaults, under which the
// first failed cycle already sets the state to "0".
Device dev(std::string slave = "3") {
    Device d;
    d.Code = "D1";
    d.Name = "dev1";
    d.SlaveId = std::move(slave);
    d.State = 1;
    d.PushType = 2;
    return d;
}

// A line that answers each request with INFO by CID2, or fails it.
class Line {
public:
    std::map<std::string, std::string> info;  // CID2 to INFO; a CID2 not here fails
    std::vector<ProtocolDataUnit> requests;
    // The returned function points back to this line, so the line must outlive it. Requests are
    // recorded before the lookup, so failed ones are counted too.
    RequestFn Fn() {
        return [this](const ProtocolDataUnit& req) -> Outcome<ProtocolDataUnit> {
            requests.push_back(req);
            auto it = info.find(req.Cid2);
            if (it == info.end())
                return std::unexpected(Failure(ErrorKind::Timeout, "dianzong: 指定超时时间内未能读取到起始位，数据读取超时"));
            return ProtocolDataUnit{"21", req.Address, req.Cid1, "00", "", it->second};
        };
    }
};

// Merges the pushed bodies into one map, where a later value of a code replaces the earlier one.
// Tests can then check values without depending on how they were spread over sends.
class Pushes {
public:
    Pushes() {
        base::SetSendData([this](const std::string&, const std::string& body) {
            auto j = nlohmann::json::parse(body);
            // The cycle-end body carries a changing time, so it is dropped whole.
            if (j.contains("__TIME__")) return;
            std::lock_guard lock(mu_);
            for (auto& [k, v] : j.items()) merged_[k] = v.get<std::string>();
        });
    }
    ~Pushes() { base::SetSendData(nullptr); }
    std::map<std::string, std::string> Take() {
        std::lock_guard lock(mu_);
        // Emptying the map lets the next call show only what was pushed since this one.
        return std::exchange(merged_, {});
    }

private:
    std::mutex mu_;
    std::map<std::string, std::string> merged_;  // guarded by mu_
};

std::shared_ptr<DianzongDevice> makeDevice(Device d, std::vector<Point> points) {
    auto device = std::make_shared<DianzongDevice>("PI", std::move(d), 1000, std::move(points));
    EXPECT_TRUE(device->Init().has_value());
    return device;
}

// Runs one collection to its end. The single Add must be balanced by CollectData, or Wait would
// never return. True means that no group was answered; a device turned away before polling gives
// false.
bool cycle(DianzongDevice& d, Line& line) {
    base::WaitGroup w;
    w.Add();
    bool allFailed = d.CollectData(line.Fn(), w, {});
    w.Wait();
    return allFailed;
}

// "-" stands for a device whose state has not been stored yet, which differs from offline "0".
std::string state(DianzongDevice& d) { return d.GetData("__STATE__").value_or("-"); }

// Binds only the insert and the recovery of alarms. Both functions hold references, so the
// caller's vectors must live as long as alarms can arrive.
std::shared_ptr<base::EngineStores> alarmStores(std::vector<models::alarm::Alarm>& raised,
                                                std::vector<models::alarm::Alarm>& recovered) {
    auto stores = std::make_shared<base::EngineStores>();
    stores->AddAlarm = [&](models::alarm::Alarm& a) -> Result<void> {
        raised.push_back(a);
        return {};
    };
    stores->RecoverAlarm = [&](const models::alarm::Alarm& a) -> Result<void> {
        recovered.push_back(a);
        return {};
    };
    return stores;
}

class DianzongDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pool belongs to the process: the first test creates it and later ones reuse it.
        if (!global::WorkerPool()) global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(64));
    }
    Pushes pushes;
};

TEST_F(DianzongDeviceTest, GroupsByRequestAndDecodesAnswers) {
    Point scaled = pt("volt", "42", 0, 2);
    // Bytes 09C4 are 2500 high byte first, and the formula turns that into 250.
    scaled.ValueFormula = "${value}/10";
    Point control = pt("switch", "45", 0, 1, 18);
    control.ObjectType = "1";  // a write point: never polled
    Point read0 = pt("flag", "42", 0, 1, 1);
    // Bit positions count from the high end starting at 1, so 8 is the lowest bit of the byte.
    read0.BinaryPosition = 8;
    read0.ObjectType = "0";
    auto d = makeDevice(dev(), {scaled, pt("amp", "42", 2, 2, 22), read0, control, pt("temp", "43", 0, 4, 8),
                                pt("other", "43", 0, 1, 18, "2a"), pt("blank", "44", 0, 4, 8)});
    Line line;
    // "41200000" is the float 10.0 for temp, while other reads only its first byte, 0x41, as 65.
    // The blank answer is a successful reply without a value.
    line.info = {{"42", "09C43412"}, {"43", "41200000"}, {"44", "        "}};

    EXPECT_FALSE(cycle(*d, line));
    // volt/amp/flag share one request; "2a" differs from "2A" in case only and is a group of its own.
    ASSERT_EQ(line.requests.size(), 4u);
    std::map<std::string, ProtocolDataUnit> byCid;
    // Keyed by both codes with their case kept, so "2A43" and "2a43" stay apart.
    for (const auto& r : line.requests) byCid[r.Cid1 + r.Cid2] = r;
    EXPECT_EQ(byCid.count("2A42") + byCid.count("2A43") + byCid.count("2a43") + byCid.count("2A44"), 4u);
    EXPECT_EQ(byCid["2A42"].Address, 3);
    EXPECT_EQ(byCid["2A42"].Version, "21");
    EXPECT_EQ(byCid.count("2A45"), 0u);

    auto data = d->GetDataMap().value();
    EXPECT_EQ(data["volt"], "250");
    EXPECT_EQ(data["amp"], "4660");
    EXPECT_EQ(data["flag"], "1");  // 0x09, last bit
    EXPECT_EQ(data["temp"], "10");
    EXPECT_EQ(data["other"], "65");
    EXPECT_EQ(data.count("blank"), 0u);  // not monitored: nothing stored
    EXPECT_EQ(data.count("switch"), 0u);
    EXPECT_EQ(data["__STATE__"], "1");
    EXPECT_TRUE(data.count("__TIME__"));
    auto pushed = pushes.Take();
    EXPECT_EQ(pushed["volt"], "250");
    EXPECT_EQ(pushed["__STATE__"], "1");

    // Only changed values are pushed again.
    line.info["42"] = "09C43413";
    cycle(*d, line);
    pushed = pushes.Take();
    EXPECT_EQ(pushed.count("volt"), 0u);
    EXPECT_EQ(pushed["amp"], "4916");
}

// Three different CID2 values make three groups. When all of them fail the device goes offline and
// one alarm is raised; a single answered group is then enough to set it online and recover that
// alarm.
TEST_F(DianzongDeviceTest, OneAnsweredGroupOfThreeBringsTheDeviceBack) {
    Device row = dev();
    row.OfflineAlarmFlag = true;
    row.OfflineAlarmLevel = "2";
    auto d = makeDevice(row, {pt("a", "42", 0, 1, 18), pt("b", "43", 0, 1, 18), pt("c", "44", 0, 1, 18)});
    std::vector<models::alarm::Alarm> raised, recovered;
    d->SetStores(alarmStores(raised, recovered));
    Line line;
    // The line has no answers yet, so all three requests time out.
    EXPECT_TRUE(cycle(*d, line));
    EXPECT_EQ(state(*d), "0");
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].PointCode, "__STATE__");

    line.info = {{"43", "07"}};
    EXPECT_FALSE(cycle(*d, line));
    EXPECT_EQ(state(*d), "1");
    EXPECT_EQ(d->GetData("b").value_or(""), "7");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].PointCode, "__STATE__");
}

// A duration of 1 tolerates one failed cycle, and the second sets the device offline and gives the
// point its offline value. A retry period of 2 then skips two turns before each poll.
TEST_F(DianzongDeviceTest, OfflineCountingRetriesAndOfflineValues) {
    Device row = dev();
    row.OfflineDurationCycle = 1;
    row.OfflineRetryPeriod = 2;
    Point a = pt("a", "42", 0, 1, 18);
    a.OfflineValue = "-1";
    auto d = makeDevice(row, {a});
    Line line;
    EXPECT_TRUE(cycle(*d, line));
    EXPECT_EQ(state(*d), "-");  // one failed cycle is tolerated
    EXPECT_TRUE(cycle(*d, line));
    EXPECT_EQ(state(*d), "0");
    EXPECT_EQ(d->GetData("a").value_or(""), "-1");

    // Offline: polled in one cycle out of three.
    std::string pattern;
    for (int i = 0; i < 6; ++i) {
        // NeedSkip itself advances the count, as a skipped turn calls nothing else, so it must be
        // asked exactly once per turn.
        if (d->NeedSkip()) {
            pattern += "s";
        } else {
            pattern += "p";
            cycle(*d, line);
        }
    }
    EXPECT_EQ(pattern, "ssp" "ssp");
}

// With nothing to read, a cycle counts as failed although no request is sent. A duration of 2
// therefore tolerates two cycles, and the third sets the device offline. A device with only a
// write point behaves like one with no points.
TEST_F(DianzongDeviceTest, DeviceWithoutReadPointsFailsEveryCycle) {
    Device row = dev();
    row.OfflineDurationCycle = 2;
    Point w = pt("w", "45", 0, 1);
    w.ObjectType = "1";
    for (auto points : {std::vector<Point>{}, std::vector<Point>{w}}) {
        auto d = makeDevice(row, points);
        EXPECT_TRUE(d->ReadGroups()->empty());
        Line line;
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(cycle(*d, line));
        EXPECT_EQ(state(*d), "-");
        EXPECT_TRUE(cycle(*d, line));
        EXPECT_EQ(state(*d), "0");
        EXPECT_TRUE(line.requests.empty());
    }
}

TEST_F(DianzongDeviceTest, RefreshThatRemovesEveryPointClearsTheGroups) {
    auto d = makeDevice(dev(), {pt("a", "42", 0, 1, 18)});
    ASSERT_EQ(d->ReadGroups()->size(), 1u);
    auto stores = std::make_shared<base::EngineStores>();
    stores->QueryDeviceByCode = [](const std::string&) -> Result<Device> { return dev(); };
    stores->QueryPoints = [](const std::string&, const std::string&) -> Result<std::vector<Point>> {
        return std::vector<Point>{};
    };
    stores->QueryThresholds = [](const std::string&, const std::string&)
        -> Result<std::vector<models::config::AlarmThreshold>> { return std::vector<models::config::AlarmThreshold>{}; };
    d->SetStores(stores);
    // Init runs as the second callback, when the new rows are already in place, so the groups are
    // rebuilt from the empty point list.
    d->UpdateConfig([] {}, [&] { (void)d->Init(); });
    EXPECT_TRUE(d->ReadGroups()->empty());
    Line line;
    // The line could still answer the old request, so the failed cycle shows that it was never
    // asked.
    line.info = {{"42", "01"}};
    EXPECT_TRUE(cycle(*d, line));
    EXPECT_TRUE(line.requests.empty());  // the removed point is no longer read
}

// A slave ID that is not a number or is out of range, or a disabled device, ends the cycle before
// any request. The result is false and no failure is counted: a counted one would have set the
// state to "0" at once, given the default settings.
TEST_F(DianzongDeviceTest, BadSlaveIdOrDisabledDeviceSendsNothingAndStaysUncounted) {
    Device disabled = dev();
    disabled.State = 0;
    for (const Device& row : {dev("abc"), dev("300"), dev("-1"), disabled}) {
        auto d = makeDevice(row, {pt("a", "42", 0, 1, 18)});
        Line line;
        line.info = {{"42", "01"}};
        EXPECT_FALSE(cycle(*d, line)) << row.SlaveId;
        EXPECT_TRUE(line.requests.empty()) << row.SlaveId;
        EXPECT_EQ(state(*d), "-") << row.SlaveId;
        EXPECT_FALSE(d->CollectDataFlag.load());
    }
}

// One bad point must not spoil the others in its group. INFO holds ten bytes, 0 to 9: far needs
// bytes 9 and 10 and runs past the end, while good takes bytes 8 and 9, "3412", as 4660. long
// gives two bytes to type 18, which reads one byte elsewhere.
TEST_F(DianzongDeviceTest, MisconfiguredPointsArePassedOverAlone) {
    auto d = makeDevice(dev(), {pt("far", "42", 9, 2), pt("long", "42", 0, 2, 18), pt("odd", "42", 0, 2, 7),
                                pt("good", "42", 8, 2, 22)});
    Line line;
    line.info = {{"42", "00000000000000003412"}};
    EXPECT_FALSE(cycle(*d, line));
    auto data = d->GetDataMap().value();
    EXPECT_EQ(data["good"], "4660");
    EXPECT_EQ(data.count("far") + data.count("long") + data.count("odd"), 0u);
}

// The per-value line is written with info on, and no value line at all once the level is above info.
TEST_F(DianzongDeviceTest, ValueLinesOnlyWhileInfoIsOn) {
    struct levelLog : core::LogCore {
        explicit levelLog(core::Level min) : min(min) {}
        core::Level min;
        std::mutex mu;
        std::vector<std::string> lines;
        bool Enabled(core::Level l) const override { return l >= min; }
        void Write(const core::Entry& e) override {
            // Locked because lines may be written from a thread other than the test's.
            std::lock_guard lock(mu);
            lines.emplace_back(e.message);
        }
    };
    auto old = core::AppLogger().Core();
    for (core::Level min : {core::Level::Info, core::Level::Warn}) {
        auto log = std::make_shared<levelLog>(min);
        core::AppLogger().SetCore(log);
        auto d = makeDevice(dev(), {pt("amp", "42", 0, 2, 22)});
        Line line;
        line.info = {{"42", "3412"}};
        cycle(*d, line);
        // The logger is shared by the whole process, so the former core goes back before the
        // checks and the next round.
        core::AppLogger().SetCore(old);
        const std::vector<std::string> want =
            min == core::Level::Info ? std::vector<std::string>{"设备(code=D1)下点位(code=amp)读取的数据:4660"}
                                     : std::vector<std::string>{};
        std::vector<std::string> got;
        // A cycle may log other lines as well, so only those with the value text are compared.
        for (const auto& l : log->lines)
            if (l.find("读取的数据") != std::string::npos) got.push_back(l);
        EXPECT_EQ(got, want);
    }
}

}  // namespace
}  // namespace ranvex::protocol::dianzong
