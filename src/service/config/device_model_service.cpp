/*
 * Keeps device models in the configuration database, together with the points that belong to them.
 * A point refers to its model by code, so deleting models also deletes the points with their
 * codes, within the same write. Inserting a list and deleting everything exist in two forms, one
 * with a write of its own and one inside the caller's transaction through a savepoint; both forms
 * run the same statements.
 */
#include "service/config/device_model_service.h"

#include "models/config/point.h"
#include "service/config/store.h"

namespace ranvex::service::config {

using models::config::Point;
using orm::Eq;
using orm::Session;
using orm::Where;

namespace {

const orm::TableInfo& table() { return DeviceModel::Schema().info; }

// Opens no transaction itself, so it must run inside one: if the second delete failed outside a
// transaction, the points would be gone while their models remained.
Result<void> deleteAll(Session& s) {
    // Points whose model_code is NULL belong to no model and stay.
    if (auto r = s.Delete(Point::Schema().info, {orm::NotNull("model_code")}); !r) return Fail(r.error());
    // An empty condition list selects every row.
    if (auto r = s.Delete(table(), {}); !r) return Fail(r.error());
    return {};
}

}  // namespace

Result<DeviceModel> DeviceModelService::Query(uint64_t id) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Read([&](Session& s) { return s.First<DeviceModel>(Where({Eq("id", static_cast<int64_t>(id))})); });
}

Result<models::common::PageResult<DeviceModel>> DeviceModelService::QueryByPage(
    const models::common::Page& page, const std::map<std::string, std::string>& params) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    orm::Query q;
    // The filter keys are also the column names, and other keys in params are ignored. Each key
    // present adds a condition, so giving both name and protocol narrows the result to models that
    // match both.
    for (const char* key : {"code", "name", "protocol"})
        if (auto it = params.find(key); it != params.end()) q.where.push_back(Eq(key, it->second));
    auto w = orm::MakePageWindow(page.PageNum, page.PageSize);
    q.limit = w.limit;
    q.offset = w.offset;
    // Count and page from one state of the file, under one shared lock.
    return (*db)->ReadTx([&](Session& s) -> Result<models::common::PageResult<DeviceModel>> {
        models::common::PageResult<DeviceModel> out;
        out.Page = {w.pageNum, w.pageSize, 0};
        if (auto n = s.Count(table(), q.where)) out.Page.Total = *n;
        // The total is already filled in, so an empty window answers it with an empty list and
        // skips the page query.
        if (w.empty) return out;
        auto rows = s.Find<DeviceModel>(q);
        if (!rows) return Fail(rows.error());
        out.List = std::move(*rows);
        return out;
    });
}

Result<std::vector<DeviceModelNoProtocol>> DeviceModelService::QueryByProtocol(const std::string& protocol) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    auto rows = (*db)->Read([&](Session& s) { return s.Find<DeviceModel>(Where({Eq("protocol", protocol)})); });
    if (!rows) return Fail(rows.error());
    std::vector<DeviceModelNoProtocol> out;
    // The rows belong to this call alone, so their texts can be moved out instead of copied. Only
    // name and code are kept.
    for (auto& m : *rows) out.push_back({std::move(m.Name), std::move(m.Code)});
    return out;
}

Result<void> DeviceModelService::Add(DeviceModel model) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Write([&](Session& s) { return s.Insert(model); });
}

Result<void> DeviceModelService::BatchAdd(std::vector<DeviceModel> models) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    // Comes after the handle check, so even an empty list fails when the database is not
    // available; the overload with tx accepts it at once.
    if (models.empty()) return {};
    return (*db)->Write([&](Session& s) { return s.InsertBatch(models); });
}

Result<void> DeviceModelService::BatchAdd(Session& tx, std::vector<DeviceModel> models) const {
    if (models.empty()) return {};
    return inSavepoint(tx, [&](Session& s) { return s.InsertBatch(models); });
}

Result<void> DeviceModelService::Update(const DeviceModel& model) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Write([&](Session& s) -> Result<void> {
        auto r = s.UpdateRow(model, {Eq("id", static_cast<int64_t>(model.ID))});
        if (!r) return Fail(r.error());
        return {};
    });
}

Result<void> DeviceModelService::DeleteByCode(const std::string& code) const {
    return DeleteByCodes({code});
}

Result<void> DeviceModelService::DeleteByCodes(const std::vector<std::string>& codes) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Write([&](Session& s) -> Result<void> {
        // The codes select rows in both tables, points by model_code and models by code. Points go
        // first, so an error here returns before a model is touched.
        if (auto r = s.Delete(Point::Schema().info, {orm::In("model_code", orm::Values(codes))}); !r)
            return Fail(r.error());
        if (auto r = s.Delete(table(), {orm::In("code", orm::Values(codes))}); !r) return Fail(r.error());
        return {};
    });
}

Result<void> DeviceModelService::DeleteAll() const {
    return ownWrite([&](Session& s) { return deleteAll(s); });
}

Result<void> DeviceModelService::DeleteAll(Session& tx) const {
    // A failure undoes both deletes but leaves the earlier work in tx for the caller to keep or
    // drop.
    return inSavepoint(tx, [&](Session& s) { return deleteAll(s); });
}

}  // namespace ranvex::service::config
