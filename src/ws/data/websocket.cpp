/*
 * Serves the live data of single devices: a client is entered under its device code, is sent the
 * data map as it stands, then gets what SendData delivers for that code. Joining comes before the
 * snapshot, so a push made between the two is queued for the client and not missed. Both go
 * through the connection's queue, whose writer starts only after the snapshot step.
 */
#include "ws/data/websocket.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "platform/text/json.h"
#include "protocol/device_registry.h"
#include "ws/session_registry.h"

namespace ranvex::ws::data {

namespace {

SessionRegistry& DeviceDataSessions() {
    static SessionRegistry s;
    return s;
}

// The running device's data map as one JSON object; empty when it cannot be made (logged).
std::optional<std::string> snapshot(const std::string& deviceCode) {
    auto device = protocol::FindDevice(deviceCode);
    if (!device) return std::nullopt;
    auto map = device->GetDataMap();
    if (!map) {
        core::AppLogger().Error("推送数据发生异常:" + map.error().message);
        return std::nullopt;
    }
    // A failure while building the JSON costs the client only its first message; the session still
    // runs.
    try {
        nlohmann::json j = nlohmann::json::object();
        for (const auto& [k, v] : *map) j[k] = v;
        return platform::text::DumpJson(j);
    } catch (const std::exception& e) {
        core::AppLogger().Error(std::string("推送数据发生异常:") + e.what());
        return std::nullopt;
    }
}

}  // namespace

void addSession(const std::string& deviceCode, const std::string& id, std::shared_ptr<Connection> conn) {
    DeviceDataSessions().Add(deviceCode, id, std::move(conn));
}

void removeSession(const std::string& deviceCode, const std::string& id) { DeviceDataSessions().Remove(deviceCode, id); }

std::size_t SessionCount(const std::string& deviceCode) { return DeviceDataSessions().Count(deviceCode); }

void SendData(const std::string& deviceCode, const std::string& message) {
    auto targets = DeviceDataSessions().Sessions(deviceCode);
    // A code that never had a client and one whose clients all left end here alike, before the
    // message is copied.
    if (!targets || targets->empty()) return;
    // One shared copy serves each queue and lives until the last connection has let go of it.
    auto bytes = std::make_shared<const std::string>(message);
    for (const auto& conn : *targets) conn->Send(bytes);
}

void WebsocketServer(platform::http::Context& c, Result<std::shared_ptr<platform::http::WebSocketConn>> upgraded) {
    const std::string deviceCode = c.Param("deviceCode");
    ServeSession(
        std::move(upgraded),
        [&](const std::shared_ptr<Connection>& conn, const std::string& id) -> std::function<void()> {
            addSession(deviceCode, id, conn);
            // Leaving happens long after this call has returned, so both strings are captured by
            // value.
            return [deviceCode, id] { removeSession(deviceCode, id); };
        },
        [&](Connection& conn) {
            if (auto first = snapshot(deviceCode)) conn.Send(std::make_shared<const std::string>(std::move(*first)));
        });
}

void RegisterRoutes(const platform::http::RouterGroup& router) {
    router.WebSocket("/websocket/device/:deviceCode", WebsocketServer);
}

}  // namespace ranvex::ws::data
