#include "service/config/import_record_service.h"

#include "service/config/store.h"

namespace ranvex::service::config {

using orm::Eq;
using orm::Session;
using orm::Where;

Result<ImportRecord> ImportRecordService::Query(uint64_t id) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Read([&](Session& s) { return s.First<ImportRecord>(Where({Eq("id", static_cast<int64_t>(id))})); });
}

Result<void> ImportRecordService::Add(ImportRecord& record) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Write([&](Session& s) { return s.Insert(record); });
}

Result<void> ImportRecordService::UpdateResult(uint64_t id, const std::string& result) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Write([&](Session& s) -> Result<void> {
        auto r = s.Update(ImportRecord::Schema().info, {{"result", result}}, {Eq("id", static_cast<int64_t>(id))});
        if (!r) return Fail(r.error());
        return {};
    });
}

Result<void> ImportRecordService::UpdateState(uint64_t id, int64_t state) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Write([&](Session& s) -> Result<void> {
        auto r = s.Update(ImportRecord::Schema().info, {{"state", state}}, {Eq("id", static_cast<int64_t>(id))});
        if (!r) return Fail(r.error());
        return {};
    });
}

}  // namespace ranvex::service::config
