// The device base against the real alarm and configuration databases.
#include <gtest/gtest.h>

#include "protocol/base/testing/fake_device.h"
#include "service/service.h"
#include "service/store_fixture.h"

namespace ranvex::protocol::base {
namespace {

using ranvex::testing::Cli;
using testing::FakeDevice;
using testing::MakeDevice;
using testing::MakePoint;

class StoreBoundDevice : public ranvex::testing::StoreTest {};

// Builds an alarm row by hand. State "0" is an active alarm and "1" a recovered one. The start
// time is dereferenced unchecked, which relies on the literal being parseable.
Alarm stored(std::string device, std::string point, std::string type, std::string level, std::string state = "0") {
    Alarm a;
    a.DeviceCode = std::move(device);
    a.PointCode = std::move(point);
    a.Type = std::move(type);
    a.Level = std::move(level);
    a.State = std::move(state);
    a.Source = "kurn";
    a.StartTime = *platform::orm::Timestamp::Parse("2025-01-01 00:00:00+08:00");
    return a;
}

// Follows p1 through a whole alarm life: seeded rows become a record, a normal value recovers
// them, and the next abnormal value inserts a new row. The order of the AnalysisAlarm calls
// matters, since each one starts from the record the previous one left.
TEST_F(StoreBoundDevice, RecordsFromSeededAlarmRowsThenRecoveryInTheStore) {
    const auto& svc = service::AlarmServices.AlarmService;
    std::vector<Alarm> rows = {
        stored("dev1", "p1", "point", "2"),      stored("dev1", "p1", "point", "3"),
        stored("dev1", "__STATE__", "device", "1"), stored("dev1", "p2", "point", "4", "1"),  // recovered
        stored("dev1", "p3", "value", "5"),      stored("other", "p1", "point", "6"),
    };
    // The rows must be stored before InitDeviceThresholds, which builds the device's records from
    // them.
    for (auto& a : rows) ASSERT_TRUE(svc.Add(a));

    // With this threshold the value "1" of p1 raises level 2 with the content "on", and "0" counts
    // as normal.
    models::config::AlarmThreshold t;
    t.PointCode = "p1";
    t.DeviceCode = "dev1";
    t.Type = "0";
    t.StatusValue = "1";
    t.StatusLevel = "2";
    t.Content = "on";
    ASSERT_TRUE(service::ConfigServices.AlarmThresholdService.Add(t));

    auto dev = std::make_shared<FakeDevice>("pi1", MakeDevice("dev1"), 1000,
                                            std::vector<models::config::Point>{MakePoint("p1"), MakePoint("p2")});
    ASSERT_TRUE(dev->InitDeviceThresholds("", "dev1").has_value());
    // The active levels of one point are joined in a list with a comma on both ends, so rows of
    // level 2 and 3 give ",2,3,".
    EXPECT_EQ(dev->GetAlarmRecord("p1")->HadAlarmLevel, ",2,3,");
    EXPECT_EQ(dev->GetAlarmRecord("__STATE__")->HadAlarmLevel, ",1,");
    EXPECT_FALSE(dev->GetAlarmRecord("p2"));
    // The row of p3 is active, but its type is "value" and the device has no such point.
    EXPECT_FALSE(dev->GetAlarmRecord("p3"));

    // Level 2 is active already: no second row. A normal value recovers both rows of p1.
    const auto p1 = MakePoint("p1");
    dev->AnalysisAlarm({PointData{&p1, "1"}});
    dev->AnalysisAlarm({PointData{&p1, "0"}});
    // Two rows, not three, prove that the repeated level 2 was not inserted. An end time must be
    // set on both, so "open" is 0.
    auto got = Cli(alarmFile(), "SELECT level, state, end_time IS NULL AS open FROM alarm WHERE device_code = 'dev1' "
                                "AND point_code = 'p1' ORDER BY id");
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) {
        EXPECT_EQ(r["state"], "1");
        EXPECT_EQ(r["open"], 0);
    }
    // The next raise stores a fresh row with the device's fields.
    dev->AnalysisAlarm({PointData{&p1, "1"}});
    // Filtering on state '0' leaves out the two recovered rows, so a single result is the new
    // alarm.
    auto fresh = Cli(alarmFile(), "SELECT level, state, content, source, threshold_type, device_name FROM alarm "
                                  "WHERE device_code = 'dev1' AND point_code = 'p1' AND state = '0'");
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0]["level"], "2");
    EXPECT_EQ(fresh[0]["content"], "on");
    EXPECT_EQ(fresh[0]["source"], "kurn");
    EXPECT_EQ(fresh[0]["threshold_type"], "0");
    EXPECT_EQ(fresh[0]["device_name"], "Pump");
    // Other devices' alarms were not touched.
    EXPECT_EQ(Cli(alarmFile(), "SELECT state FROM alarm WHERE device_code = 'other'")[0]["state"], "0");
}

// The device starts with no points and no PiCode, so the values checked after UpdateConfig come
// from the stored rows. The first callback may be null, and the second runs exactly once.
TEST_F(StoreBoundDevice, RefreshReadsTheStoredRow) {
    auto row = MakeDevice("dev-r");
    row.PiCode = "pi1";
    ASSERT_TRUE(service::ConfigServices.DeviceService.Add(row));
    models::config::Point p = MakePoint("px");
    p.DeviceCode = "dev-r";
    ASSERT_TRUE(service::ConfigServices.PointService.Add(p));

    FakeDevice dev("pi1", MakeDevice("dev-r"), 1000, {});
    int after = 0;
    dev.UpdateConfig(nullptr, [&] { ++after; });
    EXPECT_EQ(after, 1);
    ASSERT_EQ(dev.Points()->size(), 1u);
    EXPECT_EQ(dev.Points()->front().Code, "px");
    EXPECT_EQ(dev.DeviceRow()->PiCode, "pi1");
}

}  // namespace
}  // namespace ranvex::protocol::base
