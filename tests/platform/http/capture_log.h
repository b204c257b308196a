/*
 * Stores each log entry as an owned copy and lets a test read the list or block until a matching
 * entry arrives. Write() appends under the mutex and wakes the waiters, which then search the list
 * again.
 */
#pragma once

// A log core that keeps entries for assertions.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"

namespace ranvex::testing {

struct LoggedEntry {
    core::Level level;
    std::string message;
    nlohmann::ordered_json fields;
};

class CaptureLog : public core::LogCore {
public:
    bool Enabled(core::Level) const override { return true; }
    void Write(const core::Entry& e) override {
        // Fields start as an empty object, so an entry without any still holds an object and not
        // null. If a key repeats, its last value wins.
        LoggedEntry out{e.level, std::string(e.message), nlohmann::ordered_json::object()};
        if (e.fields)
            for (const auto& f : *e.fields) out.fields[f.key] = f.value;
        std::lock_guard lock(mu_);
        entries_.push_back(std::move(out));
        // Wakes all waiters, since each may be looking for a different entry.
        cv_.notify_all();
    }
    std::vector<LoggedEntry> Entries() const {
        std::lock_guard lock(mu_);
        return entries_;
    }
    // Waits until an entry matches, up to the deadline.
    std::optional<LoggedEntry> WaitFor(const std::function<bool(const LoggedEntry&)>& match,
                                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        std::unique_lock lock(mu_);
        std::optional<LoggedEntry> found;
        // The search runs before the first wait, so an entry logged earlier is found at once,
        // oldest first. match is called with mu_ held and must not call back into this log.
        cv_.wait_for(lock, deadline, [&] {
            for (const auto& e : entries_)
                if (match(e)) {
                    found = e;
                    return true;
                }
            return false;
        });
        // Empty if the deadline passed without a match.
        return found;
    }
    std::optional<LoggedEntry> WaitForMessage(const std::string& message,
                                              std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        return WaitFor([&](const LoggedEntry& e) { return e.message == message; }, deadline);
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<LoggedEntry> entries_;
};

}  // namespace ranvex::testing
