#include "ws/alarm/websocket.h"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/logger.h"
#include "platform/orm/json.h"
#include "platform/text/json.h"

namespace ranvex::ws::alarm {

namespace {

using ConnMap = std::map<std::string, std::shared_ptr<Connection>, std::less<>>;

struct DeviceSessions {
    std::mutex mu;
    std::map<std::string, ConnMap, std::less<>> byDevice;  // guarded by mu
};
struct AllSessions {
    std::mutex mu;
    ConnMap byId;  // guarded by mu
};

DeviceSessions& DeviceAlarmSessions() {
    static DeviceSessions s;
    return s;
}
AllSessions& AllAlarmSessions() {
    static AllSessions s;
    return s;
}

// The alarm record as JSON with its stored keys in field order; empty after a logged failure.
std::optional<std::string> serialise(const models::alarm::Alarm& alarm) {
    try {
        return platform::text::DumpJson(platform::orm::ToJson(alarm));
    } catch (const std::exception& e) {
        core::AppLogger().Error(std::string("推送告警时将告警数据进行序列化发生异常:") + e.what());
        return std::nullopt;
    }
}

}  // namespace

void addDeviceAlarmSession(const std::string& deviceCode, const std::string& id, std::shared_ptr<Connection> conn) {
    auto& s = DeviceAlarmSessions();
    std::lock_guard lock(s.mu);
    s.byDevice[deviceCode].insert_or_assign(id, std::move(conn));
}

void removeDeviceAlarmSession(const std::string& deviceCode, const std::string& id) {
    auto& s = DeviceAlarmSessions();
    std::lock_guard lock(s.mu);
    auto it = s.byDevice.find(deviceCode);
    if (it != s.byDevice.end()) it->second.erase(id);
}

void addAllAlarmSession(const std::string& id, std::shared_ptr<Connection> conn) {
    auto& s = AllAlarmSessions();
    std::lock_guard lock(s.mu);
    s.byId.insert_or_assign(id, std::move(conn));
}

void removeAllAlarmSession(const std::string& id) {
    auto& s = AllAlarmSessions();
    std::lock_guard lock(s.mu);
    s.byId.erase(id);
}

std::size_t DeviceSessionCount(const std::string& deviceCode) {
    auto& s = DeviceAlarmSessions();
    std::lock_guard lock(s.mu);
    auto it = s.byDevice.find(deviceCode);
    return it == s.byDevice.end() ? 0 : it->second.size();
}

std::size_t AllSessionCount() {
    auto& s = AllAlarmSessions();
    std::lock_guard lock(s.mu);
    return s.byId.size();
}

void SendAlarm(const models::alarm::Alarm& alarm) {
    std::shared_ptr<const std::string> bytes;
    auto serialised = [&]() -> bool {
        if (bytes) return true;
        auto text = serialise(alarm);
        if (!text) return false;
        bytes = std::make_shared<const std::string>(std::move(*text));
        return true;
    };

    std::vector<std::shared_ptr<Connection>> targets;
    bool hasEntry = false;
    {
        auto& s = DeviceAlarmSessions();
        std::lock_guard lock(s.mu);
        auto it = s.byDevice.find(alarm.DeviceCode);
        if (it != s.byDevice.end()) {
            hasEntry = true;
            for (const auto& [id, conn] : it->second) targets.push_back(conn);
        }
    }
    if (hasEntry) {
        if (!serialised()) return;
        for (const auto& conn : targets) conn->Send(bytes);
    }

    targets.clear();
    {
        auto& s = AllAlarmSessions();
        std::lock_guard lock(s.mu);
        for (const auto& [id, conn] : s.byId) targets.push_back(conn);
    }
    if (targets.empty()) return;
    if (!serialised()) return;
    for (const auto& conn : targets) conn->Send(bytes);
}

void WebsocketServer(platform::http::Context& c, Result<std::shared_ptr<platform::http::WebSocketConn>> upgraded) {
    auto& log = core::AppLogger();
    if (!upgraded) {
        log.Error("Failed to upgrade WebSocket connection:", {{"error", upgraded.error().message}});
        return;
    }
    auto conn = std::make_shared<Connection>(*upgraded);
    const std::string deviceCode = c.Param("deviceCode");
    const std::string id = NewSessionId();
    std::function<void()> leave;
    if (!deviceCode.empty()) {
        addDeviceAlarmSession(deviceCode, id, conn);
        leave = [deviceCode, id] { removeDeviceAlarmSession(deviceCode, id); };
    } else {
        addAllAlarmSession(id, conn);
        leave = [id] { removeAllAlarmSession(id); };
    }
    conn->WsConn().SetCloseHandler([leave, id](int, std::string) {
        leave();
        core::AppLogger().Info("ws连接" + id + "已断开");
    });
    // A session whose read fails without a close frame leaves as well.
    RunSession(conn, leave);
}

void RegisterRoutes(const platform::http::RouterGroup& router) {
    router.WebSocket("/websocket/alarm", WebsocketServer);
    router.WebSocket("/websocket/alarm/:deviceCode", WebsocketServer);
}

}  // namespace ranvex::ws::alarm
