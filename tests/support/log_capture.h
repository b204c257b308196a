#pragma once
// Capturing the application log in tests: every message written meanwhile, with its fields.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"

namespace ranvex::testing {

struct LogCapture : core::LogCore {
    mutable std::mutex mu;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> entries;  // guarded by mu

    bool Enabled(core::Level) const override { return true; }
    void Write(const core::Entry& e) override {
        nlohmann::ordered_json f = nlohmann::ordered_json::object();
        if (e.fields)
            for (const auto& x : *e.fields) f[x.key] = x.value;
        std::lock_guard lock(mu);
        entries.emplace_back(std::string(e.message), f);
    }
    // Whether a message is exactly `message`.
    bool Has(const std::string& message) const {
        std::lock_guard lock(mu);
        for (const auto& e : entries)
            if (e.first == message) return true;
        return false;
    }
    // How many messages hold `part`.
    int Count(const std::string& part) const {
        std::lock_guard lock(mu);
        int n = 0;
        for (const auto& e : entries) n += e.first.find(part) != std::string::npos;
        return n;
    }
    // The sum of `field`, a count, over the messages that are exactly `message`.
    int SumOf(const std::string& message, const std::string& field) const {
        std::lock_guard lock(mu);
        int n = 0;
        for (const auto& [m, fields] : entries) {
            if (m == message) n += std::stoi(fields.at(field).get<std::string>());
        }
        return n;
    }
    std::string All() const {
        std::lock_guard lock(mu);
        std::string out;
        for (const auto& e : entries) out += e.first + "\t" + e.second.dump() + "\n";
        return out;
    }
};

// A LogCapture in place of the application's log core for its own lifetime.
struct ScopedLogCapture {
    ScopedLogCapture() { core::AppLogger().SetCore(cap); }
    ~ScopedLogCapture() { core::AppLogger().SetCore(old); }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::shared_ptr<LogCapture> cap = std::make_shared<LogCapture>();
    std::shared_ptr<core::LogCore> old = core::AppLogger().Core();
};

// The same, under the names the driver tests use.
struct CapturedLog {
    CapturedLog() : previous(core::AppLogger().Core()) { core::AppLogger().SetCore(log); }
    ~CapturedLog() { core::AppLogger().SetCore(previous); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
    std::shared_ptr<core::LogCore> previous;
};

}  // namespace ranvex::testing
