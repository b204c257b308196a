/*
 * Scoped recorders that tests install in place of the send hook and the logger's core, then query
 * from the test thread. Writers and readers share only mutex-guarded vectors, so pushes and log
 * lines may arrive from other threads. Destroying a recorder takes it out again: the send hook is
 * cleared, while the logger gets its earlier core back.
 */
#pragma once
// Change pushes and log lines of the IEC 104 driver's tests.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "protocol/base/engine_hooks.h"
#include "support/wait_for.h"

namespace ranvex::protocol::iec104::testing {

using namespace std::chrono_literals;
using ranvex::testing::WaitFor;

// Data pushes as parsed JSON objects; the cycle-end pushes ("__TIME__") apart.
class Pushes {
public:
    Pushes() {
        // The hook keeps a pointer to this object, so work that can still push must have ended
        // before destruction.
        base::SetSendData([this](const std::string&, const std::string& body) {
            auto j = nlohmann::json::parse(body);
            std::lock_guard lock(mu_);
            (j.contains("__TIME__") ? ends_ : changes_).push_back(std::move(j));
        });
    }
    ~Pushes() { base::SetSendData(nullptr); }
    // Moves the changes out, so each call returns only those since the previous one.
    std::vector<nlohmann::json> Take() {
        std::lock_guard lock(mu_);
        return std::exchange(changes_, {});
    }
    // Take does not reset this count.
    std::size_t Ends() {
        std::lock_guard lock(mu_);
        return ends_.size();
    }

private:
    std::mutex mu_;
    std::vector<nlohmann::json> changes_, ends_;  // guarded by mu_
};

// Keeps every log line (level and message) written while it is installed.
class LogCapture {
public:
    LogCapture() : core_(std::make_shared<capture>()), previous_(core::AppLogger().Core()) {
        core::AppLogger().SetCore(core_);
    }
    ~LogCapture() { core::AppLogger().SetCore(previous_); }
    // Counts lines, not occurrences: a line holding part twice adds one.
    int Count(const std::string& part) const {
        std::lock_guard lock(core_->mu);
        int n = 0;
        for (const auto& l : core_->lines) n += l.find(part) != std::string::npos;
        return n;
    }
    std::vector<std::string> Lines() const {
        std::lock_guard lock(core_->mu);
        return core_->lines;
    }

private:
    struct capture : core::LogCore {
        bool Enabled(core::Level) const override { return true; }
        void Write(const core::Entry& e) override {
            static const char* names[] = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};
            // The table starts at level -1, so level 0 reads names[1], "info".
            std::string line = std::string(names[static_cast<int>(e.level) + 1]) + " " + std::string(e.message);
            if (e.fields) {
                // Strings are appended without quotes, other values as JSON text.
                for (const auto& f : *e.fields) line += " " + f.key + "=" + (f.value.is_string() ? f.value.get<std::string>() : f.value.dump());
            }
            std::lock_guard lock(mu);
            lines.push_back(std::move(line));
        }
        mutable std::mutex mu;
        std::vector<std::string> lines;
    };
    std::shared_ptr<capture> core_;
    std::shared_ptr<core::LogCore> previous_;
};

}  // namespace ranvex::protocol::iec104::testing
