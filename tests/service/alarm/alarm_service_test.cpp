/*
 * Exercises the alarm service against a real store: adding, recovering, paging, deleting and
 * concurrent writing. Alarms go in through the service and are checked either through its queries
 * or by reading the table with Cli, which shows column values such as NULL that the entity hides.
 * An alarm is active while its state is "0" and its end time is unset; Recover closes it by
 * writing both. The expected ids count from 1, so the tests rely on starting with an empty table.
 */
#include "service/alarm/alarm_service.h"

#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/orm/json.h"
#include "service/service.h"
#include "service/store_fixture.h"

namespace ranvex {
namespace {

namespace orm = platform::orm;
using models::alarm::Alarm;
using service::AlarmServices;
using testing::Cli;

// The text must be a valid timestamp, as the parse result is dereferenced without a test.
orm::Timestamp at(const std::string& text) { return *orm::Timestamp::Parse(text); }

// Builds an active alarm: state "0" and no end time, which the store keeps as NULL.
Alarm alarm(std::string device, std::string point, std::string type, std::string level, std::string start) {
    Alarm a;
    a.DeviceCode = std::move(device);
    a.PointCode = std::move(point);
    a.Type = std::move(type);
    a.Level = std::move(level);
    a.Source = "kurn";
    a.State = "0";
    a.StartTime = at(start);
    return a;
}

class AlarmServiceTest : public testing::StoreTest {
protected:
    const service::alarm::AlarmService& svc = AlarmServices.AlarmService;
};

TEST_F(AlarmServiceTest, AddHandsBackTheIdAndRoundTrips) {
    auto a = alarm("d", "p", "point", "1", "2025-03-10 09:38:50.1234+08:00");
    a.Content = "温度过高 <&>";
    ASSERT_TRUE(svc.Add(a));
    // Add writes the new id into the alarm passed to it, so the comparison with the stored row
    // below includes the id.
    EXPECT_EQ(a.ID, 1u);
    auto rows = svc.QueryByDevice("d");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    auto j = orm::ToJson(rows->front());
    EXPECT_EQ(j, orm::ToJson(a));
    EXPECT_EQ(j["startTime"], "2025-03-10T09:38:50.1234+08:00");
    // An unset end time has two forms: the zero time in JSON and NULL in the table. The start time
    // keeps its four fraction digits and its offset in both.
    EXPECT_EQ(j["endTime"], "0001-01-01T00:00:00Z");
    auto raw = Cli(alarmFile(), "SELECT end_time, start_time FROM alarm")[0];
    EXPECT_TRUE(raw["end_time"].is_null());
    EXPECT_EQ(raw["start_time"], "2025-03-10 09:38:50.1234+08:00");
    // Every other column holds text, never NULL.
    EXPECT_EQ(Cli(alarmFile(), "SELECT count(*) AS n FROM alarm WHERE model_code IS NULL OR tag IS NULL")[0]["n"], 0);
}

TEST_F(AlarmServiceTest, RecoverTouchesOnlyActiveAlarmsOfThatPointAndType) {
    ASSERT_TRUE(svc.Recover(alarm("d", "p", "point", "", "2025-01-01 00:00:00+08:00")));  // nothing to recover
    std::vector<Alarm> rows = {
        alarm("d", "p", "point", "1", "2025-01-01 00:00:00+08:00"),
        alarm("d", "p", "point", "2", "2025-01-01 00:00:01+08:00"),
        alarm("d", "p", "value", "1", "2025-01-01 00:00:02+08:00"),
        alarm("d", "q", "point", "1", "2025-01-01 00:00:03+08:00"),
        alarm("e", "p", "point", "1", "2025-01-01 00:00:04+08:00"),
    };
    for (auto& a : rows) ASSERT_TRUE(svc.Add(a));
    // Start time and content differ from the stored rows on purpose: Recover may write only state
    // and end time, and the checks below would show either of the two leaking in.
    Alarm rec = alarm("d", "p", "point", "", "2000-01-01 00:00:00+08:00");
    rec.EndTime = at("2025-01-02 10:00:00.5+08:00");
    rec.State = "1";
    rec.Content = "must not be written";
    ASSERT_TRUE(svc.Recover(rec));
    rec.EndTime = at("2025-01-03 10:00:00+08:00");
    ASSERT_TRUE(svc.Recover(rec));  // already recovered: untouched
    auto got = Cli(alarmFile(), "SELECT id, state, end_time, content, start_time FROM alarm ORDER BY id");
    ASSERT_EQ(got.size(), 5u);
    // The first two rows share device, point and type and differ in level, so one call recovers
    // both. The other three differ in type, point and device in turn and must stay active.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(got[i]["state"], "1");
        EXPECT_EQ(got[i]["end_time"], "2025-01-02 10:00:00.5+08:00");
        EXPECT_EQ(got[i]["content"], "");
    }
    EXPECT_EQ(got[0]["start_time"], "2025-01-01 00:00:00+08:00");
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(got[i]["state"], "0") << i;
        EXPECT_TRUE(got[i]["end_time"].is_null()) << i;
    }
    // Device d still has two active alarms, one of type "value" and one on point q. The type list
    // lets only the second through, and an empty list lets none through.
    auto active = svc.QueryByDeviceAndStateAndType("d", "0", {"device", "point"});
    ASSERT_TRUE(active);
    ASSERT_EQ(active->size(), 1u);
    EXPECT_EQ(active->front().PointCode, "q");
    EXPECT_TRUE(svc.QueryByDeviceAndStateAndType("d", "0", {})->empty());
}

TEST_F(AlarmServiceTest, PagesNewestFirstWithActiveAlarmsLastAmongEqualStarts) {
    // Same start: the later end first, the active one (NULL end) last.
    auto a = alarm("d", "p", "point", "1", "2025-05-01 12:00:00+08:00");
    // Copied before any end time is set, so the three share one start and c stays active.
    auto b = a, c = a;
    a.EndTime = at("2025-05-01 12:05:00+08:00");
    a.State = "1";
    b.EndTime = at("2025-05-01 12:09:00+08:00");
    b.State = "1";
    a.Content = "a", b.Content = "b", c.Content = "c";
    // Added as c, a, b, so neither insertion order nor its reverse gives the expected b, a, c.
    for (auto* x : {&c, &a, &b}) ASSERT_TRUE(svc.Add(*x));
    // o0 starts on April 1 and o8 on April 9, so newest first they read o8 down to o0. Device d
    // then has 12 alarms, and the one of device x makes 13.
    for (int i = 0; i < 9; ++i) {
        auto older = alarm("d", "p" + std::to_string(i), "point", "1", "2025-04-0" + std::to_string(i + 1) + " 08:00:00+08:00");
        older.Content = "o" + std::to_string(i);
        ASSERT_TRUE(svc.Add(older));
    }
    auto other = alarm("x", "p", "point", "1", "2026-01-01 00:00:00+08:00");
    ASSERT_TRUE(svc.Add(other));
    struct Case {
        std::string name;
        int64_t page, size;
        std::map<std::string, std::string> params;
        std::string want;
        models::common::Page page_;
    };
    // Page 2 of five skips b, a, c, o8 and o7 and so begins at o6. Page 0 and size 0 become page 1
    // and size 10. A skip too large for 64 bits gives an empty list, with the total still counted.
    const Case cases[] = {
        {"first page of device", 1, 3, {{"deviceCode", "d"}}, "b,a,c", {1, 3, 12}},
        {"second page of five", 2, 5, {{"deviceCode", "d"}}, "o6,o5,o4,o3,o2", {2, 5, 12}},
        {"all alarms", 0, 0, {}, ",b,a,c,o8,o7,o6,o5,o4,o3", {1, 10, 13}},
        {"empty device code filters", 0, 0, {{"deviceCode", ""}}, "", {1, 10, 0}},
        {"overflowing skip", std::numeric_limits<int64_t>::max(), 3, {}, "", {std::numeric_limits<int64_t>::max(), 3, 13}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = svc.QueryByPage({k.page, k.size, 0}, k.params);
        ASSERT_TRUE(r) << r.error().message;
        std::string got;
        // The comma depends on the index, not on the text, so an alarm with empty content still
        // shows. That is the leading comma in the case "all alarms".
        for (size_t i = 0; i < r->List.size(); ++i) got += (i ? "," : "") + r->List[i].Content;
        EXPECT_EQ(got, k.want);
        EXPECT_EQ(r->Page.PageNum, k.page_.PageNum);
        EXPECT_EQ(r->Page.PageSize, k.page_.PageSize);
        EXPECT_EQ(r->Page.Total, k.page_.Total);
    }
}

TEST_F(AlarmServiceTest, DeletesAnswerWhatTheyDeleted) {
    for (int i = 0; i < 3; ++i) {
        auto a = alarm("d", "p" + std::to_string(i), "point", "1", "2025-01-01 00:00:00+08:00");
        ASSERT_TRUE(svc.Add(a));
    }
    auto none = svc.DeleteById(99);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ErrorKind::NotFound);
    auto one = svc.DeleteById(1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->PointCode, "p0");
    // Id 1 is already gone and 98 never existed, so nothing matches and the call fails. The next
    // call finds two of its three ids and succeeds with those two.
    EXPECT_FALSE(svc.DeleteByIds({1, 98}));
    auto two = svc.DeleteByIds({2, 3, 97});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    EXPECT_TRUE(svc.QueryByDevice("d")->empty());
}

TEST_F(AlarmServiceTest, FiftyThreadsAddAlarmsWithoutLockFailures) {
    constexpr int kThreads = 50, kEach = 4;
    std::atomic<int> failures{0};
    std::mutex mu;
    std::set<uint64_t> ids;
    std::string firstError;
    std::vector<std::thread> threads;
    // Only the first failure stores its text; later ones just raise the counter. The text is read
    // after all threads have joined, so that read needs no lock.
    auto failed = [&](const std::string& what, const Error& e) {
        if (failures++ != 0) return;
        std::lock_guard lock(mu);
        firstError = what + ": " + e.message;
    };
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto a = alarm("d" + std::to_string(t), "p", "point", "1", "2025-01-01 00:00:00+08:00");
                auto r = svc.Add(a);
                if (!r) failed("add", r.error());
                // True for i = 0 and i = 3, so each thread recovers two of its four alarms.
                if (r && i % 3 == 0) {
                    a.State = "1";
                    a.EndTime = orm::Timestamp::Now();
                    if (auto rec = svc.Recover(a); !rec) failed("recover", rec.error());
                }
                if (auto q = svc.QueryByDevice(a.DeviceCode); !q) failed("query", q.error());
                // Taken only after the store calls, so the threads really compete for the
                // database. Held any earlier it would also deadlock with failed(), which locks the
                // same mutex.
                std::lock_guard lock(mu);
                ids.insert(a.ID);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << firstError;
    // 50 threads with 4 alarms each must give 200 different ids.
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(Cli(alarmFile(), "SELECT count(*) AS n FROM alarm")[0]["n"], kThreads * kEach);
}

}  // namespace
}  // namespace ranvex
