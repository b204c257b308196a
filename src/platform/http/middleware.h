#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/http.h"

namespace ranvex::platform::http {

struct LogField {
    std::string key;
    nlohmann::ordered_json value;
};
using LogFields = std::vector<LogField>;
using LogLine = std::function<void(std::string_view message, const LogFields& fields, std::source_location where)>;

// Where the middleware writes its lines: one writer per level. The process points them at
// its logger; an unset writer drops the line.
struct LogSink {
    LogLine Info;
    LogLine Error;
    // Whether Info would write anything; unset: it may. Lets a request skip building fields
    // for a line that is dropped anyway.
    std::function<bool()> InfoEnabled;
};

// After the request: one info entry (message: the path) with status, method, path, query, ip,
// user-agent, latency (seconds) and time; errors attached to the request are written at error
// level with the same fields instead.
Handler RequestLog(LogSink log);

// Catches what escapes the inner layers: logged at error level and answered 500, except that a
// broken client connection ("broken pipe", "connection reset by peer") drops the connection
// without an answer. The logged request dump masks credentials.
Handler Recovery(LogSink log);

// Local time as "2006-01-02 15:04:05.000".
std::string LocalTimeText(std::chrono::system_clock::time_point t);

}  // namespace ranvex::platform::http
