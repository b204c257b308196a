#pragma once

#include "core/logger.h"
#include "platform/http/http.h"

namespace ranvex::platform::http {

// After the request: one info entry (message: the path) with status, method, path, query, ip,
// user-agent, latency (seconds) and time; errors attached to the request are written at error
// level with the same fields instead.
Handler RequestLog(core::Logger& logger);

// Catches what escapes the inner layers: logged at error level and answered 500, except that a
// broken client connection ("broken pipe", "connection reset by peer") drops the connection
// without an answer. The logged request dump masks credentials.
Handler Recovery(core::Logger& logger);

// Local time as "2006-01-02 15:04:05.000".
std::string LocalTimeText(std::chrono::system_clock::time_point t);

}  // namespace ranvex::platform::http
