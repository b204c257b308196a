#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "config/zap.h"
#include "core/logger.h"

namespace ranvex::core::internal {

struct EncoderConfig {
    std::string message_key = "message";
    std::string level_key = "level";
    std::string time_key = "time";
    std::string name_key = "logger";
    std::string caller_key = "caller";
    std::string stacktrace_key;
    config::LevelEncoder level_encoder = config::LowercaseLevelEncoder;
    std::function<std::string(std::chrono::system_clock::time_point)> time_encoder;
    bool with_caller = false;
};

enum class EncoderKind { Console, Json };

// Turns one entry into one line, line break included.
class Encoder {
public:
    Encoder(EncoderKind kind, EncoderConfig config) : kind_(kind), config_(std::move(config)) {}
    std::string Encode(const Entry& entry) const;
    EncoderKind kind() const { return kind_; }

private:
    std::string console(const Entry& entry) const;
    std::string json(const Entry& entry) const;

    EncoderKind kind_;
    EncoderConfig config_;
};

// JSON text of a value; `spaced` puts a blank after each colon and comma.
void AppendJson(std::string& out, const nlohmann::ordered_json& value, bool spaced);
void AppendJsonString(std::string& out, std::string_view s);
// "dir/file.cpp:line" from the caller's full path.
std::string ShortCaller(const std::source_location& loc);
// Local time "YYYY-MM-DD HH:MM:SS.mmm".
std::string LocalTimeText(std::chrono::system_clock::time_point t);

}  // namespace ranvex::core::internal
