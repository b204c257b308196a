/*
 * Answers the device routes. A handler takes a path parameter or binds the body to a Device, calls
 * a DeviceService made for that request, and passes the result to a kit helper with the texts for
 * success and failure. A body that does not bind ends the handler before the service is called.
 * Refreshing a device differs: it sends a task order instead of calling the service.
 */
#include "api/api.h"
#include "api/handler_kit.h"
#include "api/task_orders.h"
#include "service/config/device_service.h"

namespace ranvex::api {

namespace {
using models::config::Device;
using service::config::DeviceService;
namespace response = models::response;

// What sets enabling apart from disabling: the stored state and the texts. With it switchDevice
// serves both routes.
struct SwitchWords {
    int64_t state;
    std::string_view badIdLog;
    std::string_view badIdAnswer;
    std::string_view storeLog;
    std::string_view ok;
};
constexpr SwitchWords kEnable{1, "启用设备配置参数错误!", "启用设备配置参数错误", "启用设备配置失败!", "启用设备配置成功"};
constexpr SwitchWords kDisable{0, "禁用设备配置参数错误!", "禁用设备配置参数错误", "禁用设备配置失败!", "禁用设备配置成功"};

void switchDevice(Context& c, const SwitchWords& w) {
    auto id = ParseId(c.Param("id"));
    if (!id) {
        kit::logError(w.badIdLog, id.error());
        return response::FailWithMsg(w.badIdAnswer, c);
    }
    DeviceService s;
    // An id that no device has is a failure, not a silent success.
    if (auto row = s.Query(*id); !row) {
        kit::logError(w.storeLog, row.error());
        return response::Fail(c);
    }
    kit::answerSwitch(c, s.SetState(*id, w.state), w.storeLog, w.ok);
}

}  // namespace

void deviceApi::Query(Context& c) const {
    kit::readById(
        c, "查询设备失败!", "查询参数错误", "查询设备成功", [](uint64_t id) { return DeviceService{}.Query(id); },
        [](const auto& r) { return kit::present(r); });
}

void deviceApi::QueryByPi(Context& c) const {
    std::string piCode = c.Param("piCode");
    if (piCode.empty()) {
        kit::logPlain("查询设备失败, piCode参数为空!");
        return response::FailWithMsg("查询参数错误", c);
    }
    kit::answerList(c, [&] { return DeviceService{}.QueryByPi(piCode); }, "查询设备失败!", "查询设备成功");
}

void deviceApi::Add(Context& c) const {
    auto row = kit::bindEntity<Device>(c);
    if (!row) return;
    kit::answerWrite(c, DeviceService{}.Add(*row), "新增设备成功", "新增设备失败");
}

void deviceApi::Update(Context& c) const {
    auto row = kit::bindEntity<Device>(c);
    if (!row) return;
    kit::answerWrite(c, DeviceService{}.Update(*row), "更新设备成功", "更新设备失败");
}

void deviceApi::Delete(Context& c) const {
    auto row = kit::bindEntity<Device>(c);
    if (!row) return;
    DeviceService s;
    // A non-zero id wins and the code is then ignored. Without an id, the code deletes together
    // with the model code, which may be empty. With neither, the request is refused.
    if (row->ID != 0) return kit::answerWrite(c, s.DeleteById(row->ID), "删除设备成功", "删除设备失败");
    if (!row->Code.empty())
        return kit::answerWrite(c, s.DeleteByCode(row->Code, row->ModelCode), "删除设备成功", "删除设备失败");
    response::FailWithMsg("设备删除参数错误", c);
}

void deviceApi::RefreshDeviceConfig(Context& c) const {
    std::string code = c.Param("code");
    if (code.empty()) {
        kit::logPlain("应用设备配置时设备编码为空!");
        return response::FailWithMsg("应用设备配置查询参数错误", c);
    }
    // The success text is for the order; the configuration is not reloaded in this function.
    sendOrder(c, {"", std::string(task::kRefreshDeviceConfig), code}, "应用设备配置成功");
}

void deviceApi::Enable(Context& c) const { switchDevice(c, kEnable); }
void deviceApi::Disable(Context& c) const { switchDevice(c, kDisable); }

}  // namespace ranvex::api
