#pragma once

#include <source_location>
#include <string_view>

#include "core/logger.h"
#include "platform/http/middleware.h"

namespace ranvex::core {

// The HTTP middleware's lines written through a logger, keeping the middleware's own
// caller location.
inline platform::http::LogSink HttpLogSink(Logger& logger) {
    auto at = [&logger](Level level) {
        return [&logger, level](std::string_view message, const platform::http::LogFields& fields,
                                std::source_location where) {
            Fields out;
            out.reserve(fields.size());
            for (const auto& f : fields) out.push_back({f.key, f.value});
            logger.Log(level, message, out, where);
        };
    };
    return {at(Level::Info), at(Level::Error), [&logger] { return logger.Enabled(Level::Info); }};
}

}  // namespace ranvex::core
