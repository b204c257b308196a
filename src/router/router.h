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

// The nine groups in their order: /debug/pprof, then the table's groups pi, deviceModel,
// device, point, alarmThreshold, systemConfig, alarm, config, each opened at the root with
// its rows in order.
void InitApiRouters(platform::http::Engine& engine);

// Fills the start-up route hooks with GET /ping and the API groups, and installs the workbook
// upload handler when it is built in; the WebSocket routes are left to the live channels.
// Call once before the server is built.
void InstallRouteHooks();

}  // namespace ranvex::router
