/*
 * Keeps log entries in memory so a test can inspect them. ScopedLiveLog installs a LiveLog as the
 * application logger's core and restores the previous one on destruction. In between, Write
 * appends under mu, and Lines and Find read under the same mutex.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"

namespace ranvex::testing {

// Every log entry with its level, message and "error" field.
struct LiveLog : core::LogCore {
    struct Line {
        core::Level level;
        std::string message;
        std::string error;
    };
    mutable std::mutex mu;
    std::vector<Line> lines;  // guarded by mu

    bool Enabled(core::Level) const override { return true; }
    void Write(const core::Entry& e) override {
        Line l{e.level, std::string(e.message), ""};
        // A missing or non-string "error" leaves l.error empty; among duplicates the last string
        // wins.
        if (e.fields)
            for (const auto& f : *e.fields)
                if (f.key == "error" && f.value.is_string()) l.error = f.value.get<std::string>();
        std::lock_guard lock(mu);
        lines.push_back(std::move(l));
    }
    std::vector<Line> Lines() const {
        std::lock_guard lock(mu);
        return lines;
    }
    // Index of the first line whose message satisfies pred, or -1.
    template <class Pred>
    int Find(Pred pred) const {
        // pred runs with mu held, so logging to this core or calling Lines() from it would
        // deadlock.
        std::lock_guard lock(mu);
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (pred(lines[i])) return static_cast<int>(i);
        return -1;
    }
};

struct ScopedLiveLog {
    std::shared_ptr<LiveLog> log = std::make_shared<LiveLog>();
    // Read before the constructor body calls SetCore, so this is the previous core. Nested scopes
    // must end in reverse order.
    std::shared_ptr<core::LogCore> old = core::AppLogger().Core();
    ScopedLiveLog() { core::AppLogger().SetCore(log); }
    ~ScopedLiveLog() { core::AppLogger().SetCore(old); }
};

}  // namespace ranvex::testing
