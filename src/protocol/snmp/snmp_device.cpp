/*
 * Reads the points of one SNMP device and passes their values on in batches. InitDriver turns the
 * points into read groups, CollectData sends a request for each GET or GETNEXT group through the
 * client it is given, and resolveData matches an answer to its group's points. The group map is
 * replaced whole under groupsMu_ and held by shared pointer, so a cycle keeps working on the map
 * it started with even if a new one is installed meanwhile.
 */
#include "protocol/snmp/snmp_device.h"

#include "core/logger.h"
#include "protocol/base/point_prefix.h"
#include "protocol/base/read_batch.h"

namespace ranvex::protocol::snmp {

namespace {
core::Logger& logger() { return core::AppLogger(); }

// The read groups, shared by the devices of one model.
base::RowsPlanCache<ReadGroupsMap>& groupPlans() {
    static base::RowsPlanCache<ReadGroupsMap> plans;
    return plans;
}
}  // namespace

SnmpDevice::SnmpDevice(std::string piCode, models::config::Device row, std::int64_t period,
                       std::vector<models::config::Point> points)
    : BaseDevice(std::move(piCode), std::move(row), period, std::move(points)) {}

// Called here rather than left to the base class, because groupsMu_ and groups_ are already
// destroyed when the base destructor runs.
SnmpDevice::~SnmpDevice() { StopPushAndWait(); }

std::shared_ptr<const ReadGroupsMap> SnmpDevice::ReadGroups() const {
    std::lock_guard lock(groupsMu_);
    return groups_;
}

Result<void> SnmpDevice::InitDriver() {
    auto groups = groupPlans().Get(Points(), 0, [](const base::PointRows& rows) { return BuildReadGroups(rows); });
    // A configuration without points leaves no groups behind, so nothing stale is read.
    if (groups->empty()) logger().Error("设备(code=" + DeviceRow()->Code + ")中的没有配置有效的数据读取点位");
    std::lock_guard lock(groupsMu_);
    // An empty map is installed as well and the result is still success; the next CollectData then
    // has no group to loop over.
    groups_ = std::move(groups);
    return {};
}

bool SnmpDevice::CollectData(SnmpClient& client, base::WaitGroup& wait, const std::function<void()>& hook) {
    auto groups = ReadGroups();
    return CollectCycle(&wait, [&](base::Collection& cycle) {
               const auto row = DeviceRow();
               for (const auto& [type, list] : *groups) {
                   for (const auto& group : list) {
                       if (StopRequested()) return base::CollectEnd::Abandon;
                       if (hook) hook();
                       PauseReadInterval();
                       const bool get = type == "GET";
                       if (!get && type != "GETNEXT") {
                           logger().Error("设备(code=" + row->Code +
                                          ")使用SNMP协议目前仅适配了GET、GETNEXT,暂未适配当前的报文类型:" + type);
                           // Marked as passed, not failed: no request went out, so this says
                           // nothing about the device.
                           cycle.Passed();
                           continue;
                       }
                       // Starts as a success so that the loop below can stop at the first name
                       // that is not set. With three names and a bad second one, the third is not
                       // looked at and no request is sent.
                       Result<std::vector<VarBind>> answer = std::vector<VarBind>{};
                       std::vector<Oid> names;
                       names.reserve(group.Names.size());
                       for (std::size_t i = 0; i < group.Names.size() && answer; ++i) {
                           if (group.Names[i]) names.push_back(*group.Names[i]);
                           else answer = Fail(ErrorKind::Invalid, "invalid object identifier \"" + group.Oids[i] + "\"");
                       }
                       if (answer) answer = get ? client.Get(names) : client.GetNext(names);
                       if (!answer) {
                           // A request cut by the stop is no failure of the device.
                           if (StopRequested()) return base::CollectEnd::Abandon;
                           logger().Error("设备" + row->Name + "使用SNMP协议读取数据发生异常",
                                          {{"error", answer.error().message}});
                           cycle.Failed();
                           continue;
                       }
                       // The answer is moved into the task, but group is only a reference into the
                       // map. The captured groups pointer keeps that map alive for as long as the
                       // task exists.
                       cycle.Answered([this, groups, &group, get, a = std::move(*answer)] { resolveData(a, group, get); });
                   }
               }
               return base::CollectEnd::Settle;
           })
        .AllFailed;
}

void SnmpDevice::resolveData(const std::vector<VarBind>& answer, const ReadGroup& group, bool byName) {
    const std::string code = DeviceRow()->Code;
    // values[i] belongs to group.Points[i], so one index walks both. A point without a value is
    // logged and skipped, and the others still reach the batch.
    auto values = GroupValues(byName, group, answer);
    base::ReadBatch batch(*this, group.Points.size());
    for (std::size_t i = 0; i < group.Points.size(); ++i) {
        const auto& p = group.Points[i];
        if (!values[i]) {
            logger().Error(base::PointPrefix(code, p.Code) + "使用SNMP协议读取数据未获取到oid=" + p.Cid1 +
                           "对应的值");
            continue;
        }
        batch.Add(p, std::move(*values[i]));
    }
    batch.Finish();
}

}  // namespace ranvex::protocol::snmp
