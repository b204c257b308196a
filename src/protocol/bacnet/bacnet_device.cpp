/*
 * Plans which BACnet objects are read together, reads them cycle by cycle and matches the answers
 * to points. InitReadGroup packs the readable points into groups by estimated size and publishes
 * the plan. CollectData works on a snapshot of it, halves a group whose answer proves too large,
 * and publishes the changed plan at the end of the cycle. Each answered group passes through
 * resolveData, which finds the value for each point and adds it to a batch. Published plans are
 * not modified in place, as they can be shared between devices.
 */
#include "protocol/bacnet/bacnet_device.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "internal/bacnet/btypes/names.h"
#include "internal/bacnet/client.h"
#include "protocol/bacnet/bacnet_client.h"
#include "protocol/base/read_batch.h"

namespace ranvex::protocol::bacnet {

using namespace internal::bacnet;

namespace {

core::Logger& logger() { return core::AppLogger(); }

constexpr std::uint32_t kMaxApduLimit = 1476;
constexpr std::size_t kRequestHeader = 2 + 4;  // NPDU, confirmed-request header
constexpr std::size_t kRequestObject = 5 + 1 + 2 + 1;
constexpr std::size_t kAnswerHeader = 3;        // Complex-ACK header
// The fixed part of one object's answer, 11 octets; valueEstimate adds the value itself, so a Real
// counts as 16.
constexpr std::size_t kAnswerObject = 5 + 1 + 2 + 1 + 1 + 1;

// The octets a present value of this object type takes in an answer.
std::size_t valueEstimate(btypes::ObjectType type) {
    switch (type) {
        case 0: case 1: case 2: return 5;      // Real
        case 3: case 4: case 5: return 2;      // Enumerated
        case 13: case 14: case 19: return 3;   // Unsigned state number
        case 40: return 66;                    // a character string
        default: return 10;                    // up to a Double
    }
}

}  // namespace

// A device stating 480 gets 480, and one stating 65535 gets 1476. The result for 0 is 0, which
// BuildReadGroups treats as no limit.
std::uint32_t GroupBudget(std::uint32_t maxApdu) { return std::min(maxApdu, kMaxApduLimit); }

btypes::Object PointObject(const base::Point& point) {
    btypes::Object o;
    o.ID = {btypes::GetType(point.ObjectType), static_cast<btypes::ObjectInstance>(point.InstanceNum)};
    o.Properties.push_back(btypes::Property{btypes::kPresentValue, btypes::kArrayAll, {}, 0, {}});
    return o;
}

// Packs points greedily in their given order, and a group closes when either the request or the
// answer would pass the budget. With 480 and only Real values, 52 objects fit the request (6 + 52
// * 9 = 474) but 29 fit the answer (3 + 29 * 16 = 467), so groups hold 29.
ReadGroups BuildReadGroups(const std::vector<base::Point>& points, std::uint32_t maxApdu) {
    ReadGroups groups;
    const std::size_t budget = GroupBudget(maxApdu);
    std::size_t request = 0, answer = 0;
    for (const auto& p : points) {
        auto obj = PointObject(p);
        std::size_t addAnswer = kAnswerObject + valueEstimate(obj.ID.Type);
        // The first point has no group to join and opens one. A point too large for the budget
        // still gets a group to itself, and maxApdu 0 puts all points in one group.
        bool fits = !groups.empty() && (maxApdu == 0 || (request + kRequestObject <= budget &&
                                                         answer + addAnswer <= budget));
        if (!fits) {
            groups.emplace_back();
            request = kRequestHeader;
            answer = kAnswerHeader;
        }
        request += kRequestObject;
        answer += addAnswer;
        // Objects and Points grow together, so one index means the same point in both; splitGroup
        // depends on this.
        groups.back().Objects.push_back(std::move(obj));
        groups.back().Points.push_back(p);
    }
    return groups;
}

namespace {

// Must hold before PointObject narrows the number to an ObjectInstance.
bool readable(const base::Point& p) { return p.InstanceNum >= 0 && p.InstanceNum <= btypes::kMaxInstance; }

// The read groups of the readable points, shared by the devices of one model.
base::RowsPlanCache<ReadGroups>& groupPlans() {
    static base::RowsPlanCache<ReadGroups> plans;
    return plans;
}

}  // namespace

Result<void> BacnetDevice::InitDriver() {
    const auto row = DeviceRow();
    for (const auto& p : *Points()) {
        // Such a point is only reported here; InitReadGroup is what leaves it out of the plan.
        if (p.InstanceNum < 0 || p.InstanceNum > btypes::kMaxInstance) {
            logger().Error("设备(code=" + row->Code + ")下点位(code=" + p.Code + ")的InstanceNum=" +
                           std::to_string(p.InstanceNum) + "超出BACnet对象实例号的范围(0-4194303)，此点位不采集");
        }
    }
    // Regroups with the last known limit. Before the first InitReadGroup there is no limit to plan
    // with.
    if (grouped_.load()) InitReadGroup(limit_.load());
    return {};
}

void BacnetDevice::InitReadGroup(std::uint32_t maxApdu) {
    // Stored before the flag, so that an InitDriver which sees grouped_ set also finds the limit.
    limit_.store(maxApdu);
    grouped_.store(true);
    const auto rows = Points();
    if (std::none_of(rows->begin(), rows->end(), readable)) {
        logger().Error("设备(code=" + DeviceRow()->Code + ")中的没有配置有效的数据读取点位");
    }
    // The rows and the limit select the cached plan, and the filter runs inside the builder. With
    // no readable point the builder yields an empty plan, and a cycle over it sends no request.
    groups_.store(groupPlans().Get(rows, maxApdu, [maxApdu](const base::PointRows& all) {
        std::vector<base::Point> points;
        for (const auto& p : all) {
            if (readable(p)) points.push_back(p);
        }
        return BuildReadGroups(points, maxApdu);
    }));
}

namespace {

// The groups with group `at` cut into two halves in its place.
std::shared_ptr<const ReadGroups> splitGroup(const ReadGroups& groups, std::size_t at) {
    // Builds a new list because the old one may be in use by other devices or by callbacks of this
    // cycle.
    auto out = std::make_shared<ReadGroups>();
    out->reserve(groups.size() + 1);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto& g = groups[i];
        if (i != at) {
            out->push_back(g);
            continue;
        }
        // Five objects become two and three. The group must hold at least two, or the first half
        // would be empty; the caller checks this.
        const auto half = static_cast<std::ptrdiff_t>(g.Objects.size() / 2);
        const auto objects = g.Objects.begin() + half;
        const auto points = g.Points.begin() + half;
        ReadGroup first, second;
        first.Objects.assign(g.Objects.begin(), objects);
        first.Points.assign(g.Points.begin(), points);
        second.Objects.assign(objects, g.Objects.end());
        second.Points.assign(points, g.Points.end());
        out->push_back(std::move(first));
        out->push_back(std::move(second));
    }
    return out;
}

}  // namespace

bool BacnetDevice::CollectData(BacnetClient& client, base::WaitGroup& wait) {
    return CollectCycle(&wait, [&](base::Collection& cycle) {
               // The snapshot stays the same through the cycle even if InitReadGroup publishes
               // another plan; planned is kept to detect splits at the end.
               const auto planned = Groups();
               auto groups = planned;
               for (std::size_t i = 0; i < groups->size();) {
                   if (StopRequested()) return base::CollectEnd::Abandon;
                   const auto& g = (*groups)[i];
                   PauseReadInterval();
                   // Access errors stay with their own points.
                   auto answer = client.ReadMultiProperty(g, true);
                   // A single object cannot be split, so its size abort falls through to the
                   // failure below and the loop moves on.
                   if (!answer && g.Objects.size() > 1 && IsSizeAbort(answer.error())) {
                       // The answer does not fit one APDU (long texts): the group is
                       // read in two halves, now and in every later cycle. The first
                       // half takes its place at i.
                       groups = splitGroup(*groups, i);
                       continue;
                   }
                   if (!answer) {
                       // A request that fails while stopping abandons the cycle and is not counted
                       // against the device.
                       if (StopRequested()) return base::CollectEnd::Abandon;
                       logger().Error("设备" + DeviceRow()->Name + "使用Bacnet协议读取数据发生异常",
                                      {{"error", answer.error().message}});
                       cycle.Failed();
                   } else {
                       // The copy of groups keeps alive the list that g points into, even if a
                       // later split replaces the local pointer before the callback is done.
                       cycle.Answered([this, objects = std::move(answer->Objects), groups, &g] {
                           resolveData(objects, g.Points);
                       });
                   }
                   ++i;
               }
               // Kept unless the groups were rebuilt meanwhile.
               if (groups != planned) {
                   // The exchange overwrites its first argument on failure, hence the copy. If
                   // another plan was published meanwhile, it stays and this cycle's splits are
                   // dropped.
                   auto expected = planned;
                   groups_.compare_exchange_strong(expected, groups);
               }
               return base::CollectEnd::Settle;
           })
        .AllFailed;
}

void BacnetDevice::resolveData(const std::vector<btypes::Object>& objects, const std::vector<base::Point>& points) {
    const auto row = DeviceRow();
    const std::string prefix = "设备(code=" + row->Code + ")下点位(code=";
    // Keyed by type and instance: an analog input and an analog output of one
    // instance number are two objects. Sorted stably, so that of two answers for
    // one object the later one is found (the last of its run).
    using entry = std::pair<btypes::ObjectID, const btypes::Property*>;
    // Holds pointers into objects, so it must not outlive that vector.
    std::vector<entry> byObject;
    byObject.reserve(objects.size());
    for (const auto& o : objects) {
        // An object without properties is left out, and its point is then reported as having no
        // value.
        if (!o.Properties.empty()) byObject.emplace_back(o.ID, &o.Properties.front());
    }
    const auto byId = [](const entry& a, const entry& b) { return a.first < b.first; };
    // Answers already in order skip the sort.
    if (!std::is_sorted(byObject.begin(), byObject.end(), byId)) {
        std::stable_sort(byObject.begin(), byObject.end(), byId);
    }
    const auto find = [&](const btypes::ObjectID& id) -> const btypes::Property* {
        // The comparison ignores the property, so upper_bound lands just past the run of equal
        // ids. Among A, B, B, C a search for B lands on C, and the entry before it is the later B.
        auto it = std::upper_bound(byObject.begin(), byObject.end(), entry{id, nullptr}, byId);
        if (it == byObject.begin() || std::prev(it)->first != id) return nullptr;
        return std::prev(it)->second;
    };
    base::ReadBatch batch(*this, points.size());
    for (const auto& p : points) {
        // Builds the id with the same conversions as PointObject, so it equals the id that was
        // requested.
        const btypes::Property* found =
            find({btypes::GetType(p.ObjectType), static_cast<btypes::ObjectInstance>(p.InstanceNum)});
        if (found == nullptr) {
            logger().Error(prefix + p.Code + ")使用Bacnet协议读取数据未获取到InstanceNum=" +
                           std::to_string(p.InstanceNum) + "对应的值");
            continue;
        }
        const auto& prop = *found;
        // An error on one object costs only its own point; the others in the group are still
        // added.
        if (prop.AccessError) {
            logger().Error(prefix + p.Code + ")使用Bacnet协议读取数据发生异常",
                           {{"error", "class " + std::to_string(prop.AccessError->Class) + " code " +
                                          std::to_string(prop.AccessError->Code)}});
            continue;
        }
        batch.Add(p, btypes::ValueText(prop.Data));
    }
    // Called once after the loop, even when no point had a value.
    batch.Finish();
}

}  // namespace ranvex::protocol::bacnet
