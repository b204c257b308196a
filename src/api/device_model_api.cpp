/*
 * Answers the device model routes. Reads and writes go through a DeviceModelService made for each
 * request, and the kit helpers turn its result into the answer. A body that does not bind ends the
 * handler before the service is reached. Models are deleted by code, not by id.
 */
#include "api/api.h"
#include "api/handler_kit.h"
#include "service/config/device_model_service.h"

namespace ranvex::api {

namespace {
using models::config::DeviceModel;
using service::config::DeviceModelService;
namespace response = models::response;
}  // namespace

void deviceModelApi::Query(Context& c) const {
    kit::readById(
        c, "查询设备模型失败!", "查询参数错误", "查询设备模型成功",
        [](uint64_t id) { return DeviceModelService{}.Query(id); }, [](const auto& r) { return kit::present(r); });
}

void deviceModelApi::QueryByPage(Context& c) const {
    auto q = kit::bind<models::common::QueryParams>(c, BindQueryParams);
    if (!q) return;
    kit::answerPage(
        c, [&] { return DeviceModelService{}.QueryByPage(q->Page, q->Params); }, "查询设备模型失败!",
        "查询设备模型成功");
}

void deviceModelApi::QueryByProtocol(Context& c) const {
    std::string protocol = c.Param("protocol");
    if (protocol.empty()) return response::FailWithMsg("查询设备模型未指定协议参数", c);
    kit::answerList(
        c, [&] { return DeviceModelService{}.QueryByProtocol(protocol); }, "查询设备模型失败!", "查询设备模型成功",
        [](std::string& out, const models::config::DeviceModelNoProtocol& r) {
            // Writes each row by hand as an object of two members, such as
            // {"name":"Meter","code":"m1"}. AppendQuoted handles the values, so only the fixed
            // parts are literal text.
            out += "{\"name\":";
            platform::orm::AppendQuoted(out, r.Name, true);
            out += ",\"code\":";
            platform::orm::AppendQuoted(out, r.Code, true);
            out += '}';
        });
}

void deviceModelApi::Add(Context& c) const {
    auto row = kit::bindEntity<DeviceModel>(c);
    if (!row) return;
    kit::answerWrite(c, DeviceModelService{}.Add(*row), "新增设备模型成功", "新增设备模型失败");
}

void deviceModelApi::Update(Context& c) const {
    auto row = kit::bindEntity<DeviceModel>(c);
    if (!row) return;
    kit::answerWrite(c, DeviceModelService{}.Update(*row), "更新设备模型成功", "更新设备模型失败");
}

void deviceModelApi::Delete(Context& c) const {
    auto p = kit::bind<CodeParams>(c, BindCodeParams);
    if (!p) return;
    DeviceModelService s;
    // A single code wins over a list. An empty list still counts as given and goes to
    // DeleteByCodes; only an absent or null one reaches the parameter error.
    if (!p->Code.empty()) return kit::answerWrite(c, s.DeleteByCode(p->Code), "删除设备模型成功", "删除设备模型失败");
    if (p->Codes)
        return kit::answerWrite(c, s.DeleteByCodes(*p->Codes), "批量删除设备模型成功", "批量删除设备模型失败");
    response::FailWithMsg("设备模型删除参数错误", c);
}

}  // namespace ranvex::api
