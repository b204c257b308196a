#include "initialize/router.h"

namespace ranvex::initialize {

RouteHooks& Routes() {
    static RouteHooks hooks;
    return hooks;
}

void InitRouters(platform::http::Engine& engine) {
    auto& hooks = Routes();
    if (hooks.WebSocketRoutes) hooks.WebSocketRoutes(engine);
    if (hooks.Ping) {
        engine.GET("ping", hooks.Ping);
    } else {
        engine.GET("ping", [](platform::http::Context& c) { c.String(200, "pong"); });
    }
    if (hooks.ApiRouters) hooks.ApiRouters(engine);
}

}  // namespace ranvex::initialize
