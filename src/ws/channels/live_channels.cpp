/*
 * Joins the data and alarm channels to the rest of the program: their routes to a router group,
 * their send functions to the engine's hooks.
 */
#include "ws/channels/live_channels.h"

#include "protocol/base/engine_hooks.h"
#include "ws/alarm/websocket.h"
#include "ws/data/websocket.h"

namespace ranvex::ws::channels {

void RegisterRoutes(const platform::http::RouterGroup& router) {
    data::RegisterRoutes(router);
    alarm::RegisterRoutes(router);
}

void InitLiveChannels() {
    protocol::base::SetSendData(&data::SendData);
    protocol::base::SetSendAlarm(&alarm::SendAlarm);
}

}  // namespace ranvex::ws::channels
