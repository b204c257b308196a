/*
 * Connects the start-up and route hooks to the task, router and WebSocket code, then registers the
 * collection drivers. WireProcess fills the hooks first, then calls WireDrivers, and initialises
 * the live channels last. The hooks are filled only while empty, whereas the drivers are
 * registered and the channels initialised on every call.
 */
#include "cmd/ranvex/wiring.h"

#include "cmd/ranvex/program.h"
#include "initialize/router.h"
#include "models/config/protocol_word.h"
#include "protocol/bacnet/bacnet_instance.h"
#include "protocol/dianzong/dianzong_instance.h"
#include "protocol/iec104/iec104_instance.h"
#include "protocol/modbus/modbus_instance.h"
#include "protocol/snmp/snmp_instance.h"
#include "router/router.h"
#include "task/protocol_table.h"
#include "task/monitor.h"
#include "task/task_manager.h"
#include "ws/channels/live_channels.h"

namespace ranvex::cmd {

namespace {

// The drivers the collector is built with, one row each: a word of the protocol table
// and its driver's factory. A word without a row is stored and edited, not collected.
struct BuiltDriver {
    std::string_view word;
    protocol::base::Driver (*factory)();
};
constexpr BuiltDriver kBuiltDrivers[] = {
    {models::config::kModbus, protocol::modbus::ModbusDriver},
    {models::config::kDianzong, protocol::dianzong::DianzongDriver},
    {models::config::kIec104, protocol::iec104::Iec104Driver},
    {models::config::kBacnet, protocol::bacnet::BacnetDriver},
    {models::config::kSnmp, protocol::snmp::SnmpDriver},
};

void WireDrivers() {
    // The factory runs here, so a driver is built during wiring and not when a task first needs
    // it.
    for (const auto& d : kBuiltDrivers) task::RegisterDriver(d.word, d.factory());
}

}  // namespace

void WireProcess() {
    auto& routes = initialize::Routes();
    // Ping and ApiRouters are tested as a pair: if either is already set, InstallRouteHooks is not
    // called.
    if (!routes.Ping && !routes.ApiRouters) router::InstallRouteHooks();

    auto& startup = Startup();
    if (!startup.StartTask) startup.StartTask = [] { task::StartTask(); };
    // WakeMonitor follows MonitorTaskEdit: a monitor set beforehand keeps its own waker, even an
    // empty one.
    if (!startup.MonitorTaskEdit) {
        startup.MonitorTaskEdit = [](const platform::stop::StopSignal& stop) { task::MonitorTaskEdit(stop); };
        startup.WakeMonitor = [] { task::WakeMonitor(); };
    }
    if (!startup.StopCollection) startup.StopCollection = [](StartupHooks::Deadline d) { return task::StopAll(d); };

    WireDrivers();

    if (!routes.WebSocketRoutes) {
        routes.WebSocketRoutes = [](platform::http::Engine& engine) { ws::channels::RegisterRoutes(engine); };
    }
    ws::channels::InitLiveChannels();
}

}  // namespace ranvex::cmd
