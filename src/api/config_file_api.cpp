/*
 * Serves the workbook upload, the lookup of an import record and the ping. The upload has no logic
 * here: it goes to a handler held in one process-wide slot, which SetImportConfigHandler fills or
 * replaces under a mutex.
 */
#include <mutex>

#include "api/api.h"
#include "api/handler_kit.h"
#include "service/config/import_record_service.h"

namespace ranvex::api {

namespace {
namespace response = models::response;

struct importHook {
    std::mutex mu;
    platform::http::Handler handler;  // guarded by mu
};
importHook& importHandler() {
    static auto* hook = new importHook();
    return *hook;
}
}  // namespace

void SetImportConfigHandler(platform::http::Handler handler) {
    auto& h = importHandler();
    std::lock_guard lock(h.mu);
    h.handler = std::move(handler);
}

void configFileApi::ImportConfig(Context& c) const {
    // The handler is copied under the lock and called after it is released, so a long import holds
    // up neither other uploads nor a new installation.
    platform::http::Handler handler;
    {
        auto& h = importHandler();
        std::lock_guard lock(h.mu);
        handler = h.handler;
    }
    if (!handler) return response::Fail(c);
    handler(c);
}

void configFileApi::QueryRecord(Context& c) const {
    auto id = ParseId(c.Param("id"));
    if (!id) {
        kit::logError("查询Excel配置文件导入记录失败，参数异常!", id.error());
        return response::FailWithMsg("查询参数错误", c);
    }
    auto row = service::config::ImportRecordService{}.Query(*id);
    if (!row) {
        kit::logError("查询Excel配置文件导入记录失败!", row.error());
        return response::FailWithMsg(row.error().message, c);
    }
    response::OkWithInfo("查询Excel配置文件导入记录成功", kit::present(*row), c);
}

void pingApi::Ping(Context& c) const { c.String(200, "pong"); }

}  // namespace ranvex::api
