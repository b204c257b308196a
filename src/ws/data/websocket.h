#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/http/http.h"
#include "ws/ws_connection.h"

namespace ranvex::ws::data {

// GET /websocket/device/:deviceCode: the device's current data map once (when it runs),
// then every data push of that device.
void WebsocketServer(platform::http::Context& c, Result<std::shared_ptr<platform::http::WebSocketConn>> upgraded);
void RegisterRoutes(const platform::http::RouterGroup& router);

// Hands the same bytes to every live client of the device, waiting on each in turn.
void SendData(const std::string& deviceCode, const std::string& message);

// DeviceDataSessions: device code to session id to connection.
void addSession(const std::string& deviceCode, const std::string& id, std::shared_ptr<Connection> conn);
void removeSession(const std::string& deviceCode, const std::string& id);
std::size_t SessionCount(const std::string& deviceCode);

}  // namespace ranvex::ws::data
