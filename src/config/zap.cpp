/*
 * Translates the text settings of the logger into levels, level writers and a folder. One table
 * holds the four spellings of each level and serves both directions: the encoders look a row up by
 * level, TransportLevel by lower-case name. Text that matches nothing falls back to a default, so
 * no accessor reports an error.
 */
#include "config/zap.h"

#include <cctype>

#include "tools/program_root.h"

namespace ranvex::config {
namespace {

// The views point at string literals, so the encoders can return them without copying.
struct LevelName {
    platform::log::Level level;
    std::string_view lower, capital, lower_color, capital_color;
};

// Colours: debug magenta, info blue, warn yellow, the rest red.
constexpr LevelName kLevels[] = {
    {platform::log::Level::Debug, "debug", "DEBUG", "\x1b[35mdebug\x1b[0m", "\x1b[35mDEBUG\x1b[0m"},
    {platform::log::Level::Info, "info", "INFO", "\x1b[34minfo\x1b[0m", "\x1b[34mINFO\x1b[0m"},
    {platform::log::Level::Warn, "warn", "WARN", "\x1b[33mwarn\x1b[0m", "\x1b[33mWARN\x1b[0m"},
    {platform::log::Level::Error, "error", "ERROR", "\x1b[31merror\x1b[0m", "\x1b[31mERROR\x1b[0m"},
    {platform::log::Level::DPanic, "dpanic", "DPANIC", "\x1b[31mdpanic\x1b[0m", "\x1b[31mDPANIC\x1b[0m"},
    {platform::log::Level::Panic, "panic", "PANIC", "\x1b[31mpanic\x1b[0m", "\x1b[31mPANIC\x1b[0m"},
    {platform::log::Level::Fatal, "fatal", "FATAL", "\x1b[31mfatal\x1b[0m", "\x1b[31mFATAL\x1b[0m"},
};

const LevelName& entry(platform::log::Level level) {
    for (const auto& l : kLevels)
        if (l.level == level) return l;
    // Row 1 is info, so reordering the table changes this fallback.
    return kLevels[1];
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast matters because std::tolower is undefined for negative char values.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string_view LowercaseLevelEncoder(platform::log::Level l) { return entry(l).lower; }
std::string_view LowercaseColorLevelEncoder(platform::log::Level l) { return entry(l).lower_color; }
std::string_view CapitalLevelEncoder(platform::log::Level l) { return entry(l).capital; }
std::string_view CapitalColorLevelEncoder(platform::log::Level l) { return entry(l).capital_color; }

// "WARN" is lowered to "warn" and matches that row; an empty Level matches none.
platform::log::Level Zap::TransportLevel() const {
    std::string name = lower(Level);
    for (const auto& l : kLevels)
        if (l.lower == name) return l.level;
    return platform::log::Level::Info;
}

// These names are compared exactly, unlike the level name.
LevelEncoder Zap::ZapEncodeLevel() const {
    if (EncodeLevel == "LowercaseColorLevelEncoder") return LowercaseColorLevelEncoder;
    if (EncodeLevel == "CapitalLevelEncoder") return CapitalLevelEncoder;
    if (EncodeLevel == "CapitalColorLevelEncoder") return CapitalColorLevelEncoder;
    return LowercaseLevelEncoder;
}

std::string Zap::LogDirectory() const { return tools::BelowProgramRoot(Director); }

}  // namespace ranvex::config
