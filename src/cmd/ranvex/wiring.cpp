#include "cmd/ranvex/wiring.h"

#include "cmd/ranvex/program.h"
#include "initialize/router.h"
#include "protocol/bacnet/bacnet_instance.h"
#include "protocol/dianzong/dianzong_instance.h"
#include "protocol/iec104/iec104_instance.h"
#include "protocol/modbus/modbus_instance.h"
#include "router/router.h"
#include "task/driver.h"
#include "task/monitor.h"
#include "task/task_manager.h"
#include "ws/channels/live_channels.h"

namespace ranvex::cmd {

namespace {

// The drivers the collector is built with, one line each: a word of the protocol table
// and its driver's factory. A word without a line is stored and edited, not collected.
void WireDrivers() {
    task::RegisterDriver("modbus", protocol::modbus::ModbusDriver());
    task::RegisterDriver("dianzong", protocol::dianzong::DianzongDriver());
    task::RegisterDriver("iec104", protocol::iec104::Iec104Driver());
    task::RegisterDriver("bacnet", protocol::bacnet::BacnetDriver());
}

}  // namespace

void WireProcess() {
    auto& routes = initialize::Routes();
    if (!routes.Ping && !routes.ApiRouters) router::InstallRouteHooks();

    auto& startup = Startup();
    if (!startup.StartTask) startup.StartTask = [] { task::StartTask(); };
    if (!startup.MonitorTaskEdit) startup.MonitorTaskEdit = [] { task::MonitorTaskEdit(); };

    WireDrivers();

    if (!routes.WebSocketRoutes) {
        routes.WebSocketRoutes = [](platform::http::Engine& engine) { ws::channels::RegisterRoutes(engine); };
    }
    ws::channels::InitLiveChannels();
}

}  // namespace ranvex::cmd
