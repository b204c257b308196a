/*
 * Reads one device by sending a request for each read group and decoding the answers into point
 * values. InitDriver builds the group map and publishes it under groupsMu_; CollectData takes one
 * snapshot of it per cycle, sends the requests in turn and hands each answer to the cycle as a
 * task that runs resolveData. A refresh in the middle of a cycle therefore shows up in the next
 * one.
 */
#include "protocol/dianzong/dianzong_device.h"

#include "core/logger.h"
#include "protocol/base/read_batch.h"
#include "protocol/dianzong/point_decoder.h"

namespace ranvex::protocol::dianzong {

using internal::dianzong::ProtocolDataUnit;
using models::config::Point;

namespace {
core::Logger& logger() { return core::AppLogger(); }
}  // namespace

Result<void> DianzongDevice::InitDriver() {
    auto groups = std::make_shared<const ReadGroupMap>(BuildReadGroups(Points()));
    // Without a read point no group stays: a refresh that removed the points stops their reads.
    if (groups->empty()) logger().Error("设备(code=" + DeviceRow()->Code + ")中的没有配置有效的数据读取点位");
    // The map is built before the lock is taken, so the lock covers just the pointer swap and
    // readers get either the old map or the finished new one.
    std::lock_guard lock(groupsMu_);
    readGroupMap_ = std::move(groups);
    return {};
}

std::shared_ptr<const ReadGroupMap> DianzongDevice::ReadGroups() const {
    std::lock_guard lock(groupsMu_);
    return readGroupMap_;
}

bool DianzongDevice::CollectData(const RequestFn& send, base::WaitGroup& wait,
                                 const std::function<void()>& beforeRequest) {
    return CollectCycle(&wait, [&](base::Collection& cycle) {
               auto row = DeviceRow();
               // A SlaveId beyond eight bits would address another device on the line.
               const auto adr = ParseDecimal(row->SlaveId);
               // The range is checked before the cast to eight bits, which would turn 256 into 0
               // and 257 into 1. A bad address abandons the cycle before any request is sent.
               if (!adr || *adr < 0 || *adr > 255) {
                   logger().Error("读取设备的SlaveId时发生异常,请检查配置",
                                  {{"DeviceCode", row->Code},
                                   {"SlaveId", row->SlaveId},
                                   {"error", "parsing \"" + row->SlaveId + "\": not an address from 0 to 255"}});
                   return base::CollectEnd::Abandon;
               }
               auto groups = ReadGroups();  // kept alive by every decoding task
               for (const auto& [key, points] : *groups) {
                   if (StopRequested()) return base::CollectEnd::Abandon;
                   // The instance passes its write queue drain here, so waiting control commands
                   // go out between two groups instead of after the whole device.
                   if (beforeRequest) beforeRequest();
                   PauseReadInterval();
                   auto answer = send(ProtocolDataUnit{key.Version, static_cast<std::uint8_t>(*adr), key.Cid1,
                                                       key.Cid2, key.CommdInfo, {}});
                   if (!answer) {
                       // A request cut by the stop is no failure of the device.
                       if (StopRequested()) return base::CollectEnd::Abandon;
                       logger().Error("设备" + row->Name + "使用电总协议读取数据发生异常",
                                      {{"error", answer.error().message}});
                       cycle.Failed();
                       // A failed group is counted and the next one is still tried; the call
                       // returns true only if the cycle finds that all failed.
                       continue;
                   }
                   // group is a bare pointer into the map, so the captured groups must travel with
                   // it. Without that share, a refresh could free the vector while the task still
                   // needs it.
                   cycle.Answered([this, info = std::move(answer->Data), groups, group = &points] {
                       resolveData(info, *group);
                   });
               }
               return base::CollectEnd::Settle;
           })
        .AllFailed;
}

void DianzongDevice::resolveData(const std::string& info, const std::vector<std::shared_ptr<const Point>>& points) {
    const std::string deviceCode = DeviceRow()->Code;
    base::ReadBatch batch(*this, points.size());
    for (const auto& pp : points) {
        const Point& p = *pp;
        auto decoded = DecodePoint(p, info, deviceCode);
        if (!decoded) {
            // An empty error field means the message stands alone, so it is logged without an
            // error attribute.
            if (decoded.error().error.empty()) {
                logger().Error(decoded.error().message);
            } else {
                logger().Error(decoded.error().message, {{"error", decoded.error().error}});
            }
            // A point that cannot be decoded is left out of the batch; the remaining points of the
            // same answer are still processed, and Finish runs either way.
            continue;
        }
        batch.Add(p, std::move(*decoded));
    }
    batch.Finish();
}

}  // namespace ranvex::protocol::dianzong
