#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/log/log.h"

namespace ranvex::config {

// Writes a level's name as a line shows it.
using LevelEncoder = std::string_view (*)(platform::log::Level);

std::string_view LowercaseLevelEncoder(platform::log::Level level);
std::string_view LowercaseColorLevelEncoder(platform::log::Level level);
std::string_view CapitalLevelEncoder(platform::log::Level level);
std::string_view CapitalColorLevelEncoder(platform::log::Level level);

// Process logger settings, section "zap". Empty/zero values get their meaning
// from the accessors below.
struct Zap {
    std::string Level;          // "level": lowest level written
    std::string Prefix;         // "prefix": written right before each line's time
    std::string Format;         // "format": "json", else console lines
    std::string Director;       // "director": log folder, relative to the program root
    std::string EncodeLevel;    // "encode-level"
    std::string StacktraceKey;  // "stacktrace-key"
    int64_t MaxSize = 0;        // "max-size": megabytes before rotation
    int64_t MaxAge = 0;         // "max-age": days a backup is kept
    int64_t MaxBackups = 0;     // "max-backups": backups kept
    bool LocalTime = false;     // "local-time": backup names in local time
    bool Compress = false;      // "compress": gzip backups
    bool ShowLine = false;      // "show-line": caller on each line
    bool LogInConsole = false;  // "log-in-console": copy lines to standard output

    // The level named by Level, case-insensitively; info for anything else.
    platform::log::Level TransportLevel() const;
    // The level writer named by EncodeLevel; lower-case names for anything else.
    LevelEncoder ZapEncodeLevel() const;

    bool JsonFormat() const { return Format == "json"; }
    // The log folder: Director below the program root (the root itself when empty).
    std::string LogDirectory() const;
    // The limits, each raised to 1 when below 1.
    int64_t MaxSizeMB() const { return MaxSize < 1 ? 1 : MaxSize; }
    int64_t MaxAgeDays() const { return MaxAge < 1 ? 1 : MaxAge; }
    int64_t MaxBackupFiles() const { return MaxBackups < 1 ? 1 : MaxBackups; }
};

}  // namespace ranvex::config
