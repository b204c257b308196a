#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ranvex::platform::log {

// The levels of a log entry, lowest first.
enum class Level : int { Debug = -1, Info = 0, Warn = 1, Error = 2, DPanic = 3, Panic = 4, Fatal = 5 };

// Named texts of one entry, in the order given.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Where a stack's or client's own log entries go. The process points it at its logger;
// the stacks never end the process, whatever the level.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void Write(Level level, std::string_view msg, const Fields& fields) = 0;

    void Debug(std::string_view msg, const Fields& fields = {}) { Write(Level::Debug, msg, fields); }
    void Info(std::string_view msg, const Fields& fields = {}) { Write(Level::Info, msg, fields); }
    void Warning(std::string_view msg, const Fields& fields = {}) { Write(Level::Warn, msg, fields); }
    void Error(std::string_view msg, const Fields& fields = {}) { Write(Level::Error, msg, fields); }
    void Fatal(std::string_view msg, const Fields& fields = {}) { Write(Level::Fatal, msg, fields); }
};

}  // namespace ranvex::platform::log
