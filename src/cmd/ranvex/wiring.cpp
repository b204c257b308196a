#include "cmd/ranvex/wiring.h"

#include "cmd/ranvex/program.h"
#include "initialize/router.h"

#if __has_include("router/router.h")
#include "router/router.h"
#define RANVEX_WIRE_ROUTER 1
#endif
#if __has_include("task/task_manager.h") && __has_include("task/monitor.h")
#include "task/monitor.h"
#include "task/task_manager.h"
#define RANVEX_WIRE_TASK 1
#endif
#if __has_include("task/modbus/modbus_driver.h")
#include "task/modbus/modbus_driver.h"
#define RANVEX_WIRE_MODBUS 1
#endif
#if __has_include("task/dianzong/dianzong_driver.h")
#include "task/dianzong/dianzong_driver.h"
#define RANVEX_WIRE_DIANZONG 1
#endif
#if __has_include("ws/channels/live_channels.h")
#include "ws/channels/live_channels.h"
#define RANVEX_WIRE_WS 1
#endif

namespace ranvex::cmd {

void WireProcess() {
#ifdef RANVEX_WIRE_ROUTER
    auto& routes = initialize::Routes();
    if (!routes.Ping && !routes.ApiRouters) router::InstallRouteHooks();
#endif
#ifdef RANVEX_WIRE_TASK
    auto& startup = Startup();
    if (!startup.StartTask) startup.StartTask = [] { task::StartTask(); };
    if (!startup.MonitorTaskEdit) startup.MonitorTaskEdit = [] { task::MonitorTaskEdit(); };
#endif
#ifdef RANVEX_WIRE_MODBUS
    task::modbus::RegisterModbusDriver();
#endif
#ifdef RANVEX_WIRE_DIANZONG
    task::dianzong::RegisterDianzongDriver();
#endif
#ifdef RANVEX_WIRE_WS
    auto& wsRoutes = initialize::Routes();
    if (!wsRoutes.WebSocketRoutes) {
        wsRoutes.WebSocketRoutes = [](platform::http::Engine& engine) { ws::channels::RegisterRoutes(engine); };
    }
    ws::channels::InitLiveChannels();
#endif
}

}  // namespace ranvex::cmd
