#include "service/config/device_service.h"

#include <optional>

#include "core/logger.h"
#include "models/config/alarm_threshold.h"
#include "models/config/point.h"
#include "service/config/store.h"

namespace ranvex::service::config {

using models::config::AlarmThreshold;
using models::config::Point;
using orm::Eq;
using orm::Session;
using orm::Where;

namespace {

const orm::TableInfo& table() { return Device::Schema().info; }

void raisePushPeriod(Device& d) {
    if ((d.PushType == 1 || d.PushType == 3) && d.PushPeriod < 100) d.PushPeriod = 100;
}

bool copiesModel(const Device& d) { return d.UseModelMethod == 1 && !d.ModelCode.empty(); }

// Rows of a model copy that could not be stored.
struct Skipped {
    std::vector<std::string> codes;
    std::optional<Error> first;
};

// Inserts the rows in batches; a batch that fails is retried row by row inside the
// same transaction, so that one clashing row costs only itself.
template <class T, class CodeOf>
void insertLeaving(Session& s, const std::vector<T>& rows, Skipped& skipped, CodeOf codeOf) {
    for (size_t start = 0; start < rows.size(); start += orm::kBatchSize) {
        std::vector<T> batch(rows.begin() + static_cast<std::ptrdiff_t>(start),
                             rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), start + orm::kBatchSize)));
        if (s.InsertBatch(batch)) continue;
        for (const auto& row : batch) {
            auto r = s.InsertBatch(std::vector<T>{row});
            if (r) continue;
            skipped.codes.push_back(codeOf(row));
            if (!skipped.first) skipped.first = r.error();
        }
    }
}

// Copies the model's points (and thresholds) to the device and stores the device
// without model code, all in one transaction.
Result<void> modelCopy(orm::Database& db, Device device, bool insert) {
    Skipped skipped;
    std::string modelCode = device.ModelCode;
    auto r = db.Write([&](Session& s) -> Result<void> {
        auto points = s.Find<Point>(Where({Eq("model_code", modelCode)}));
        if (!points) return Fail(points.error());
        for (auto& p : *points) {
            p.ID = 0;
            p.DeviceCode = device.Code;
            p.ModelCode.clear();
        }
        insertLeaving(s, *points, skipped, [](const Point& p) { return "point " + p.Code; });
        if (insert) {
            auto thresholds = s.Find<AlarmThreshold>(Where({Eq("model_code", modelCode)}));
            if (!thresholds) return Fail(thresholds.error());
            for (auto& t : *thresholds) {
                t.ID = 0;
                t.DeviceCode = device.Code;
                t.ModelCode.clear();
            }
            insertLeaving(s, *thresholds, skipped,
                          [](const AlarmThreshold& t) { return "threshold " + t.PointCode + "/" + t.Type; });
        }
        device.ModelCode.clear();
        if (insert) return s.Insert(device);
        auto u = s.UpdateRow(device, {Eq("id", static_cast<int64_t>(device.ID))});
        if (!u) return Fail(u.error());
        return {};
    });
    if (!r) return r;
    if (skipped.codes.empty()) return {};
    std::string list;
    for (const auto& c : skipped.codes) list += (list.empty() ? "" : ", ") + c;
    core::AppLogger().Error("设备复制模型点位或阈值时部分记录未保存",
                            {{"deviceCode", device.Code}, {"modelCode", modelCode}, {"skipped", list},
                             {"error", skipped.first->message}});
    return Fail(ErrorKind::Conflict, "model copy left out " + std::to_string(skipped.codes.size()) +
                                         " rows (" + list + "): " + skipped.first->message);
}

}  // namespace

Result<Device> DeviceService::Query(uint64_t id) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Read([&](Session& s) { return s.First<Device>(Where({Eq("id", static_cast<int64_t>(id))})); });
}

Result<Device> DeviceService::QueryByCode(const std::string& code) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Read([&](Session& s) { return s.First<Device>(Where({Eq("code", code)})); });
}

Result<std::vector<Device>> DeviceService::QueryByPi(const std::string& piCode) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Read([&](Session& s) { return s.Find<Device>(Where({Eq("pi_code", piCode)})); });
}

Result<std::vector<Device>> DeviceService::QueryByPiAndState(const std::string& piCode, int64_t state) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Read(
        [&](Session& s) { return s.Find<Device>(Where({Eq("pi_code", piCode), Eq("state", state)})); });
}

Result<void> DeviceService::Add(Device device) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    raisePushPeriod(device);
    if (copiesModel(device)) return modelCopy(**db, std::move(device), true);
    return (*db)->Write([&](Session& s) { return s.Insert(device); });
}

Result<void> DeviceService::BatchAdd(std::vector<Device> devices) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    std::optional<Error> first;
    std::vector<Device> plain;
    for (auto& d : devices) {
        raisePushPeriod(d);
        if (!copiesModel(d)) {
            plain.push_back(std::move(d));
            continue;
        }
        if (auto r = modelCopy(**db, std::move(d), true); !r && !first) first = r.error();
    }
    if (!plain.empty()) {
        auto r = (*db)->Write([&](Session& s) { return s.InsertBatch(plain); });
        if (!r && !first) first = r.error();
    }
    if (first) return Fail(*first);
    return {};
}

Result<void> DeviceService::Update(Device device) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    raisePushPeriod(device);
    if (copiesModel(device)) return modelCopy(**db, std::move(device), false);
    return (*db)->Write([&](Session& s) -> Result<void> {
        auto r = s.UpdateRow(device, {Eq("id", static_cast<int64_t>(device.ID))});
        if (!r) return Fail(r.error());
        return {};
    });
}

Result<void> DeviceService::DeleteById(uint64_t id) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Write([&](Session& s) -> Result<void> {
        auto d = s.First<Device>(Where({Eq("id", static_cast<int64_t>(id))}));
        if (!d) return Fail(d.error());
        if (d->ModelCode.empty()) {
            if (auto r = s.Delete(Point::Schema().info, {Eq("device_code", d->Code)}); !r) return Fail(r.error());
            if (auto r = s.Delete(AlarmThreshold::Schema().info, {Eq("device_code", d->Code)}); !r)
                return Fail(r.error());
        }
        if (auto r = s.Delete(table(), {Eq("id", static_cast<int64_t>(id))}); !r) return Fail(r.error());
        return {};
    });
}

Result<void> DeviceService::DeleteByCode(const std::string& code, const std::string& modelCode) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Write([&](Session& s) -> Result<void> {
        if (auto r = s.Delete(Point::Schema().info, {Eq("device_code", code)}); !r) return Fail(r.error());
        if (auto r = s.Delete(table(), {Eq("code", code)}); !r) return Fail(r.error());
        if (modelCode.empty())
            if (auto r = s.Delete(AlarmThreshold::Schema().info, {Eq("device_code", code)}); !r)
                return Fail(r.error());
        return {};
    });
}

Result<void> DeviceService::SetState(uint64_t id, int64_t state) const {
    auto db = configDb();
    if (!db) return Fail(db.error());
    return (*db)->Write([&](Session& s) -> Result<void> {
        auto r = s.Update(table(), {{"state", state}}, {Eq("id", static_cast<int64_t>(id))});
        if (!r) return Fail(r.error());
        return {};
    });
}

}  // namespace ranvex::service::config
