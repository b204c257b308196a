#pragma once

#include <string_view>
#include <vector>

#include "platform/http/http.h"

namespace ranvex::router {

// One route of the management API.
struct RouteRow {
    std::string_view group;   // route group at the root
    std::string_view method;  // "GET" or "POST"
    std::string_view path;    // own path inside the group
    platform::http::Handler handler;
    platform::http::RouteOptions options;
};

// Every route of the groups "pi" to "config", in registration order.
const std::vector<RouteRow>& RouteTable();

// Route-group registrars, one per group; each opens its group at the root and registers the
// group's rows of the table in order.
struct pprofRouter { void InitRouter(platform::http::Engine& engine) const; };
struct protocolInstanceRouter { void InitRouter(platform::http::Engine& engine) const; };
struct deviceModelRouter { void InitRouter(platform::http::Engine& engine) const; };
struct deviceRouter { void InitRouter(platform::http::Engine& engine) const; };
struct pointRouter { void InitRouter(platform::http::Engine& engine) const; };
struct alarmThresholdRouter { void InitRouter(platform::http::Engine& engine) const; };
struct systemConfigRouter { void InitRouter(platform::http::Engine& engine) const; };
struct alarmRouter { void InitRouter(platform::http::Engine& engine) const; };
struct configFileRouter { void InitRouter(platform::http::Engine& engine) const; };

struct routerGroups {
    pprofRouter PprofRouter;
    protocolInstanceRouter ProtocolInstanceRouter;
    deviceModelRouter DeviceModelRouter;
    deviceRouter DeviceRouter;
    pointRouter PointRouter;
    alarmThresholdRouter AlarmThresholdRouter;
    systemConfigRouter SystemConfigRouter;
    alarmRouter AlarmRouter;
    configFileRouter ConfigFileRouter;
};
const routerGroups& Routers();

// The nine groups in their order: /debug/pprof, pi, deviceModel, device, point,
// alarmThreshold, systemConfig, alarm, config.
void InitApiRouters(platform::http::Engine& engine);

// Fills the start-up route hooks with GET /ping and the API groups, and installs the workbook
// upload handler when it is built in; the WebSocket routes are left to the live channels.
// Call once before the server is built.
void InstallRouteHooks();

}  // namespace ranvex::router
