/*
 * Wraps the rest of the request chain in logging and in exception handling. Both handlers call
 * Next and act once it returns or throws, writing through the LogSink they captured. An exception
 * passing through RequestLog skips its entry, so Recovery has to be added after it, nearer the
 * route handler. Errors that Recovery attaches to the context are then written by RequestLog as
 * well.
 */
#include "platform/http/middleware.h"

#include <execinfo.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <cstdlib>

namespace ranvex::platform::http {
namespace {

// backtrace_symbols allocates one block for all the names, so a single free releases it; it
// returns null when out of memory, and each frame then prints as "?".
std::string stackText() {
    void* frames[64];
    int n = backtrace(frames, 64);
    char** names = backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += names ? names[i] : "?";
        out += '\n';
    }
    std::free(names);
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The default argument is evaluated at the call, so the logged location is the caller's line, not
// this function.
void write(const LogLine& line, std::string_view message, const LogFields& fields,
           std::source_location where = std::source_location::current()) {
    if (line) line(message, fields, where);
}

}  // namespace

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::system_clock::to_time_t(t);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[40];
    // Writes 19 characters for a four-digit year; the milliseconds go over the terminating zero,
    // padded to three digits, so 7 becomes ".007".
    std::size_t len = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    std::snprintf(buf + len, sizeof buf - len, ".%03d", static_cast<int>(ms));
    return buf;
}

Handler RequestLog(LogSink log) {
    return [log = std::move(log)](Context& c) {
        auto start = std::chrono::steady_clock::now();
        // Copied before Next, since inner handlers can change the request.
        std::string path = c.Req().path;
        std::string query = c.Req().raw_query;
        c.Next();
        // Without errors, a missing or disabled Info writer ends here and no fields are built. An
        // unset InfoEnabled counts as enabled, and attached errors are written whatever it says.
        if (c.Errors().empty() && (!log.Info || (log.InfoEnabled && !log.InfoEnabled()))) return;
        std::chrono::duration<double> latency = std::chrono::steady_clock::now() - start;
        LogFields fields{
            {"status", c.Res().status},
            {"method", c.Req().method},
            {"path", path},
            {"query", query},
            {"ip", c.Req().remote_ip},
            {"user-agent", std::string(c.Req().Header("User-Agent"))},
            {"latency", latency.count()},
            {"time", LocalTimeText(std::chrono::system_clock::now())},
        };
        if (c.Errors().empty()) {
            write(log.Info, path, fields);
            return;
        }
        for (const auto& e : c.Errors()) write(log.Error, e, fields);
    };
}

Handler Recovery(LogSink log) {
    return [log = std::move(log)](Context& c) {
        auto recovered = [&](const std::string& value) {
            std::string text = lower(value);
            // The kind of failure is known only from the exception's text, compared in lower case
            // so that "Broken pipe" matches too.
            bool broken = text.find("broken pipe") != std::string::npos ||
                          text.find("connection reset by peer") != std::string::npos;
            if (broken) {
                write(log.Error, c.Req().path, {{"error", value}, {"request", c.Req().Dump()}});
                c.Error(value);
                c.Abort();
                c.Res().abort_connection = true;
                return;
            }
            write(log.Error, c.Req().path,
                  {{"time", LocalTimeText(std::chrono::system_clock::now())},
                   {"error", value},
                   {"request", c.Req().Dump()},
                   {"stack", stackText()}});
            c.AbortWithStatus(500);
        };
        try {
            c.Next();
        } catch (const std::exception& e) {
            recovered(e.what());
        } catch (...) {
            recovered("unknown panic");
        }
    };
}

}  // namespace ranvex::platform::http
