/*
 * Reads and changes alarm thresholds in the configuration database. Queries and single changes
 * fetch the handle from configDb and return its error before a statement runs. A list can be
 * inserted in two ways: through ownWrite as a write of its own, or through inSavepoint as part of
 * a transaction the caller already has open.
 */
#include "service/config/alarm_threshold_service.h"

#include "service/config/store.h"

namespace ranvex::service::config {

using orm::Eq;
using orm::Session;
using orm::Where;

namespace {
const orm::TableInfo& table() { return AlarmThreshold::Schema().info; }
}  // namespace

Result<std::vector<AlarmThreshold>> AlarmThresholdService::QueryByModelOrDeviceCode(
    const std::string& modelCode, const std::string& deviceCode) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    // The model code takes precedence, and the device code counts only when the model code is
    // empty. With "M1" and "D1" the thresholds of M1 are returned and D1 is ignored.
    auto cond = modelCode.empty() ? Eq("device_code", deviceCode) : Eq("model_code", modelCode);
    return (*db)->Read([&](Session& s) { return s.Find<AlarmThreshold>(Where({cond})); });
}

Result<AlarmThreshold> AlarmThresholdService::Query(uint64_t id) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Read(
        [&](Session& s) { return s.First<AlarmThreshold>(Where({Eq("id", static_cast<int64_t>(id))})); });
}

Result<std::vector<AlarmThreshold>> AlarmThresholdService::QueryByParams(const nlohmann::json& conditions) const {
    // Converted before the handle is fetched, so conditions that cannot be used are refused
    // without reaching the database.
    auto conds = conditionsFromJson(table(), conditions);
    if (!conds) return Fail(conds.error());
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Read([&](Session& s) { return s.Find<AlarmThreshold>(Where(*conds)); });
}

Result<void> AlarmThresholdService::Add(AlarmThreshold threshold) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Write([&](Session& s) { return s.Insert(threshold); });
}

Result<void> AlarmThresholdService::BatchAdd(std::vector<AlarmThreshold> thresholds) const {
    if (thresholds.empty()) return {};
    return ownWrite([&](Session& s) { return s.InsertBatch(thresholds); });
}

Result<void> AlarmThresholdService::BatchAdd(Session& tx, std::vector<AlarmThreshold> thresholds) const {
    if (thresholds.empty()) return {};
    // The savepoint lets a failed batch be undone by itself, and committing stays with the owner
    // of tx.
    return inSavepoint(tx, [&](Session& s) { return s.InsertBatch(thresholds); });
}

Result<void> AlarmThresholdService::Update(const AlarmThreshold& threshold) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Write([&](Session& s) -> Result<void> {
        // The ID selects the row and the other fields overwrite what is stored, so callers must
        // pass a complete threshold and not just the changed fields.
        auto r = s.UpdateRow(threshold, {Eq("id", static_cast<int64_t>(threshold.ID))}, false);
        if (!r) return Fail(r.error());
        return {};
    });
}

Result<void> AlarmThresholdService::Delete(uint64_t id) const { return DeleteByIds({id}); }

Result<void> AlarmThresholdService::DeleteByIds(const std::vector<uint64_t>& ids) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Write([&](Session& s) -> Result<void> {
        auto r = s.Delete(table(), {orm::In("id", orm::Values(ids))});
        if (!r) return Fail(r.error());
        return {};
    });
}

}  // namespace ranvex::service::config
