#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "models/alarm/alarm.h"
#include "platform/http/http.h"
#include "ws/ws_connection.h"

namespace ranvex::ws::alarm {

// GET /websocket/alarm (every alarm) and GET /websocket/alarm/:deviceCode (one device's).
void WebsocketServer(platform::http::Context& c, Result<std::shared_ptr<platform::http::WebSocketConn>> upgraded);
void RegisterRoutes(const platform::http::RouterGroup& router);

// Delivers one raised or recovered alarm: first to the device's clients, then to the
// clients of all alarms, the same bytes to each; serialised at most once.
void SendAlarm(const models::alarm::Alarm& alarm);

// DeviceAlarmSessions (device code to session id to connection) and AllAlarmSessions.
void addDeviceAlarmSession(const std::string& deviceCode, const std::string& id, std::shared_ptr<Connection> conn);
void removeDeviceAlarmSession(const std::string& deviceCode, const std::string& id);
void addAllAlarmSession(const std::string& id, std::shared_ptr<Connection> conn);
void removeAllAlarmSession(const std::string& id);
std::size_t DeviceSessionCount(const std::string& deviceCode);
std::size_t AllSessionCount();

}  // namespace ranvex::ws::alarm
