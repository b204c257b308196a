#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/log/log.h"

namespace ranvex::core {

using Level = platform::log::Level;

struct Field {
    std::string key;
    nlohmann::ordered_json value;
};
using Fields = std::vector<Field>;

struct Entry {
    Level level = Level::Info;
    std::chrono::system_clock::time_point time;
    std::string_view message;
    const Fields* fields = nullptr;
    std::source_location caller;
};

// Where entries go. One implementation writes the configured file/console lines;
// tests install one that captures entries.
class LogCore {
public:
    virtual ~LogCore() = default;
    virtual bool Enabled(Level level) const = 0;
    virtual void Write(const Entry& entry) = 0;
    virtual void Sync() {}
};

class Logger {
public:
    void Debug(std::string_view msg, const Fields& f = {}, std::source_location l = std::source_location::current()) {
        Log(Level::Debug, msg, f, l);
    }
    void Info(std::string_view msg, const Fields& f = {}, std::source_location l = std::source_location::current()) {
        Log(Level::Info, msg, f, l);
    }
    void Warn(std::string_view msg, const Fields& f = {}, std::source_location l = std::source_location::current()) {
        Log(Level::Warn, msg, f, l);
    }
    void Error(std::string_view msg, const Fields& f = {}, std::source_location l = std::source_location::current()) {
        Log(Level::Error, msg, f, l);
    }
    void DPanic(std::string_view msg, const Fields& f = {}, std::source_location l = std::source_location::current()) {
        Log(Level::DPanic, msg, f, l);
    }
    // Written at panic level; the caller decides what happens next.
    void Panic(std::string_view msg, const Fields& f = {}, std::source_location l = std::source_location::current()) {
        Log(Level::Panic, msg, f, l);
    }
    // Written, flushed, then the process ends with exit status 1.
    [[noreturn]] void Fatal(std::string_view msg, const Fields& f = {},
                            std::source_location l = std::source_location::current());

    void Log(Level level, std::string_view msg, const Fields& fields, std::source_location loc);
    bool Enabled(Level level) const;

    void SetCore(std::shared_ptr<LogCore> core);
    std::shared_ptr<LogCore> Core() const;
    void Sync();

private:
    std::shared_ptr<LogCore> load() const;

    mutable std::mutex mu_;          // guards core_; held only to copy or swap the pointer
    std::shared_ptr<LogCore> core_;  // guarded by mu_
};

// The process logger. Until the configured core is installed it writes console
// lines to standard error.
Logger& AppLogger();

}  // namespace ranvex::core
