/*
 * Stores, closes, lists and deletes alarms in the alarm database. Each method first fetches the
 * database handle and returns its error if that fails, then runs its statements in a session
 * supplied by Write, Read or ReadTx. The service object holds no data, so calls have only the
 * database in common. An alarm counts as active while its state is "0"; Add stores the state it is
 * given, and Recover changes alarms that are still active.
 */
#include "service/alarm/alarm_service.h"

#include "global/databases.h"
#include "platform/orm/database.h"

namespace ranvex::service::alarm {

namespace orm = platform::orm;
using orm::Eq;
using orm::Session;
using orm::Where;

namespace {

Result<std::shared_ptr<orm::Database>> alarmDb() { return global::Handle(global::AlarmDb); }
const orm::TableInfo& table() { return Alarm::Schema().info; }

}  // namespace

Result<void> AlarmService::Add(Alarm& alarm) const {
    auto db = alarmDb();
    if (!db) return Fail(db.error());
    return (*db)->Write([&](Session& s) { return s.Insert(alarm); });
}

Result<void> AlarmService::Recover(const Alarm& alarm) const {
    auto db = alarmDb();
    if (!db) return Fail(db.error());
    // A zero EndTime is passed as an empty value, not as the text of a zero time.
    orm::Value end = alarm.EndTime.IsZero() ? orm::Value{} : orm::Value{alarm.EndTime.StoreText()};
    return (*db)->Write([&](Session& s) -> Result<void> {
        // The condition on state "0" keeps alarms that were closed earlier from getting a new end
        // time. The row is chosen by type, device and point, not by ID, so the caller needs no
        // stored alarm, and several matching rows change together.
        auto r = s.Update(table(), {{"end_time", end}, {"state", alarm.State}},
                          {Eq("type", alarm.Type), Eq("device_code", alarm.DeviceCode),
                           Eq("point_code", alarm.PointCode), Eq("state", std::string("0"))});
        if (!r) return Fail(r.error());
        return {};
    });
}

Result<std::vector<Alarm>> AlarmService::QueryByDevice(const std::string& deviceCode) const {
    auto db = alarmDb();
    if (!db) return Fail(db.error());
    return (*db)->Read([&](Session& s) { return s.Find<Alarm>(Where({Eq("device_code", deviceCode)})); });
}

Result<std::vector<Alarm>> AlarmService::QueryByDeviceAndStateAndType(const std::string& deviceCode,
                                                                      const std::string& state,
                                                                      const std::vector<std::string>& types) const {
    auto db = alarmDb();
    if (!db) return Fail(db.error());
    return (*db)->Read([&](Session& s) {
        // Device and state must match exactly, while the type may be any one of the list.
        return s.Find<Alarm>(
            Where({Eq("device_code", deviceCode), Eq("state", state), orm::In("type", orm::Values(types))}));
    });
}

Result<models::common::PageResult<Alarm>> AlarmService::QueryByPage(
    const models::common::Page& page, const std::map<std::string, std::string>& params) const {
    auto db = alarmDb();
    if (!db) return Fail(db.error());
    orm::Query q;
    // This is the only key looked at. Without it the page covers the alarms of all devices.
    if (auto it = params.find("deviceCode"); it != params.end()) q.where.push_back(Eq("device_code", it->second));
    q.order = {{"start_time", true}, {"end_time", true}};
    // The answer reports the window's page number and size, the values the query really uses, and
    // not the caller's.
    auto w = orm::MakePageWindow(page.PageNum, page.PageSize);
    q.limit = w.limit;
    q.offset = w.offset;
    // Count and page from one state of the file, under one shared lock.
    return (*db)->ReadTx([&](Session& s) -> Result<models::common::PageResult<Alarm>> {
        models::common::PageResult<Alarm> out;
        out.Page = {w.pageNum, w.pageSize, 0};
        if (auto n = s.Count(table(), q.where)) out.Page.Total = *n;
        // An empty window still reports the total, with an empty list and no second query.
        if (w.empty) return out;
        auto rows = s.Find<Alarm>(q);
        if (!rows) return Fail(rows.error());
        out.List = std::move(*rows);
        return out;
    });
}

Result<Alarm> AlarmService::DeleteById(uint64_t id) const {
    auto db = alarmDb();
    if (!db) return Fail(db.error());
    // Read before the delete, because the row is the answer and is gone afterwards. An unknown id
    // ends here with the error of First, and no delete runs.
    auto found = (*db)->Read([&](Session& s) { return s.First<Alarm>(Where({Eq("id", static_cast<int64_t>(id))})); });
    if (!found) return Fail(found.error());
    auto r = (*db)->Write([&](Session& s) { return s.Delete(table(), {Eq("id", static_cast<int64_t>(id))}); });
    if (!r) return Fail(r.error());
    return found;
}

Result<std::vector<Alarm>> AlarmService::DeleteByIds(const std::vector<uint64_t>& ids) const {
    auto db = alarmDb();
    if (!db) return Fail(db.error());
    auto found = (*db)->Read([&](Session& s) { return s.Find<Alarm>(Where({orm::In("id", orm::Values(ids))})); });
    if (!found) return Fail(found.error());
    // Find answers an empty list where First fails, so NotFound has to be made here. A partial
    // match is enough: for ids 3 and 9 with only 3 stored, alarm 3 is deleted and returned.
    if (found->empty()) return Fail(ErrorKind::NotFound, std::string(orm::kNotFound));
    auto r = (*db)->Write([&](Session& s) { return s.Delete(table(), {orm::In("id", orm::Values(ids))}); });
    if (!r) return Fail(r.error());
    return found;
}

}  // namespace ranvex::service::alarm
