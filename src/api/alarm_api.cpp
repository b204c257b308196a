#include "api/api.h"
#include "api/handler_kit.h"
#include "models/alarm/alarm.h"
#include "protocol/device_registry.h"
#include "service/alarm/alarm_service.h"

namespace ranvex::api {

namespace {
using service::alarm::AlarmService;
namespace response = models::response;

// Deleting an active alarm clears the running device's record of it, so that the condition
// can be raised again. A recovered alarm has no such record: a later occurrence of the same
// level may hold it, and clearing that would raise it a second time.
void clearAlarmRecord(const models::alarm::Alarm& deleted) {
    if (deleted.State != "0") return;
    if (auto device = protocol::FindDevice(deleted.DeviceCode)) device->ClearAlarmRecord(deleted.PointCode, deleted.Level);
}
}  // namespace

void alarmApi::QueryByDevice(Context& c) const {
    std::string code = c.Param("deviceCode");
    if (code.empty()) return response::FailWithMsg("查询设备的告警参数错误", c);
    kit::answerList(
        c, [&] { return AlarmService{}.QueryByDevice(code); }, "查询设备的告警失败!", "查询设备的告警成功");
}

void alarmApi::QueryByPage(Context& c) const {
    auto q = kit::bind<models::common::QueryParams>(c, BindQueryParams);
    if (!q) return;
    kit::answerPage(
        c, [&] { return AlarmService{}.QueryByPage(q->Page, q->Params); }, "查询告警失败!", "查询告警成功");
}

void alarmApi::Delete(Context& c) const {
    auto p = kit::bind<IdParams>(c, BindIdParams);
    if (!p) return;
    AlarmService s;
    if (p->Id != 0) {
        auto deleted = s.DeleteById(p->Id);
        if (!deleted) {
            kit::logError("删除告警失败!", deleted.error());
            return response::FailWithMsg("删除告警失败", c);
        }
        clearAlarmRecord(*deleted);
        return response::OkWithMsg("删除告警成功", c);
    }
    if (!p->Ids) return response::FailWithMsg("告警删除参数错误", c);
    auto deleted = s.DeleteByIds(*p->Ids);
    if (!deleted) {
        kit::logError("批量删除告警失败!", deleted.error());
        return response::FailWithMsg("批量删除告警失败", c);
    }
    // Each deleted alarm's record is cleared once, in the order of the request's list.
    std::vector<bool> cleared(deleted->size(), false);
    for (uint64_t id : *p->Ids)
        for (size_t i = 0; i < deleted->size(); ++i)
            if (!cleared[i] && (*deleted)[i].ID == id) {
                cleared[i] = true;
                clearAlarmRecord((*deleted)[i]);
            }
    response::OkWithMsg("批量删除告警成功", c);
}

}  // namespace ranvex::api
