#include "api/import/config_replace.h"

#include <utility>

#include "global/databases.h"
#include "platform/orm/database.h"
#include "models/config/protocol_word.h"

namespace ranvex::api {

namespace {

namespace orm = platform::orm;
using models::config::AlarmThreshold;
using models::config::Device;
using models::config::DeviceModel;
using models::config::Point;
using models::config::ProtocolInstance;
using orm::Eq;
using orm::Session;
using orm::Where;

using Failure = std::optional<ReplaceFailure>;

template <class R>
Failure at(ReplaceStep step, const R& r) {
    if (r) return std::nullopt;
    return ReplaceFailure{step, r.error()};
}

bool copiesModel(const Device& d) { return d.UseModelMethod == 1 && !d.ModelCode.empty(); }

// The device with a copy of its model's stored points and thresholds.
Failure addCopyingModel(Session& s, Device device) {
    constexpr auto step = ReplaceStep::Devices;
    const std::string modelCode = device.ModelCode;
    auto points = s.Find<Point>(Where({Eq("model_code", modelCode)}));
    if (!points) return at(step, points);
    for (auto& p : *points) {
        p.ID = 0;
        p.DeviceCode = device.Code;
        p.ModelCode.clear();
    }
    if (auto f = at(step, s.InsertBatch(*points))) return f;
    auto thresholds = s.Find<AlarmThreshold>(Where({Eq("model_code", modelCode)}));
    if (!thresholds) return at(step, thresholds);
    for (auto& t : *thresholds) {
        t.ID = 0;
        t.DeviceCode = device.Code;
        t.ModelCode.clear();
    }
    if (auto f = at(step, s.InsertBatch(*thresholds))) return f;
    device.ModelCode.clear();
    return at(step, s.Insert(device));
}

Failure removeAll(Session& s) {
    constexpr auto pis = ReplaceStep::DeleteInstances;
    constexpr auto models = ReplaceStep::DeleteModels;
    if (auto f = at(pis, s.Delete(ProtocolInstance::Schema().info, {}))) return f;
    if (auto f = at(pis, s.Delete(Device::Schema().info, {}))) return f;
    if (auto f = at(pis, s.Delete(Point::Schema().info, {orm::NotNull("device_code")}))) return f;
    if (auto f = at(models, s.Delete(Point::Schema().info, {orm::NotNull("model_code")}))) return f;
    return at(models, s.Delete(DeviceModel::Schema().info, {}));
}

Failure store(Session& s, const ConfigRecords& records) {
    auto instances = records.instances;
    for (auto& pi : instances) {
        pi.Period = models::config::StoredPeriod(pi.Protocol, pi.Period);
    }
    if (auto f = at(ReplaceStep::Instances, s.InsertBatch(instances))) return f;
    if (auto f = at(ReplaceStep::Models, s.InsertBatch(records.models))) return f;

    std::vector<Device> plain;
    for (auto d : records.devices) {
        if ((d.PushType == 1 || d.PushType == 3) && d.PushPeriod < 100) d.PushPeriod = 100;
        if (!copiesModel(d)) {
            plain.push_back(std::move(d));
            continue;
        }
        if (auto f = addCopyingModel(s, std::move(d))) return f;
    }
    if (auto f = at(ReplaceStep::Devices, s.InsertBatch(plain))) return f;

    std::vector<Point> rest;
    for (const auto& p : records.points) {
        if (!p.UseAlarm) {
            rest.push_back(p);
            continue;
        }
        auto one = p;
        if (auto f = at(ReplaceStep::Points, s.Insert(one))) return f;
    }
    if (auto f = at(ReplaceStep::Points, s.InsertBatch(rest))) return f;
    return at(ReplaceStep::Thresholds, s.InsertBatch(records.thresholds));
}

}  // namespace

std::optional<ReplaceFailure> ReplaceConfiguration(const ConfigRecords& records) {
    auto db = global::Handle(global::ConfigDb);
    if (!db) return ReplaceFailure{ReplaceStep::DeleteInstances, db.error()};
    std::optional<ReplaceFailure> failed;
    auto r = (*db)->Write([&](Session& s) -> Result<void> {
        failed = removeAll(s);
        if (!failed) failed = store(s, records);
        if (failed) return Fail(failed->error);  // rolls back
        return {};
    });
    if (failed) return failed;
    // BEGIN or COMMIT itself failed: the deletes were not kept either.
    if (!r) return ReplaceFailure{ReplaceStep::DeleteInstances, r.error()};
    return std::nullopt;
}

}  // namespace ranvex::api
