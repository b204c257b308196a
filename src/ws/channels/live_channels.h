#pragma once

#include "platform/http/http.h"

namespace ranvex::ws::channels {

// Registers GET /websocket/device/:deviceCode, /websocket/alarm and /websocket/alarm/:deviceCode.
void RegisterRoutes(const platform::http::RouterGroup& router);

// Points the engine's live deliveries (data pushes, alarms) at the channels. Call once at
// start-up, before collection starts.
void InitLiveChannels();

}  // namespace ranvex::ws::channels
