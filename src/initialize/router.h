#pragma once

#include <functional>

#include "platform/http/http.h"

namespace ranvex::initialize {

// Registers routes on the engine.
using RouteRegistrar = std::function<void(platform::http::Engine&)>;

// What InitRouters registers, filled in before the server starts by the pieces that own the
// routes. Unset members register nothing, except Ping, which then answers "pong" itself.
struct RouteHooks {
    RouteRegistrar WebSocketRoutes;  // the live channels: /websocket/device/:deviceCode, /websocket/alarm, ...
    platform::http::Handler Ping;    // GET /ping; runs on the network thread, so it must never block
    RouteRegistrar ApiRouters;       // the route groups, in their order (pprof first, config last)
};

// The process's hooks. Written during start-up wiring only, before InitRouters runs.
RouteHooks& Routes();

// Registers, in this order, the WebSocket routes, GET /ping and the API route groups.
void InitRouters(platform::http::Engine& engine);

}  // namespace ranvex::initialize
