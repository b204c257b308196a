#pragma once
// Capturing the application log in tests: the messages written meanwhile, counted by a part of
// their text.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"

namespace ranvex::testing {

class LogCapture : public core::LogCore {
public:
    bool Enabled(core::Level) const override { return true; }
    void Write(const core::Entry& e) override {
        std::lock_guard lock(mu_);
        lines_.emplace_back(e.message);
    }
    // How many messages hold part.
    int Count(const std::string& part) const {
        std::lock_guard lock(mu_);
        int n = 0;
        for (const auto& l : lines_) n += l.find(part) != std::string::npos;
        return n;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;  // guarded by mu_
};

// A LogCapture in place of the application's log core for its own lifetime.
struct CapturedLog {
    CapturedLog() : previous(core::AppLogger().Core()) { core::AppLogger().SetCore(log); }
    ~CapturedLog() { core::AppLogger().SetCore(previous); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
    std::shared_ptr<core::LogCore> previous;
};

}  // namespace ranvex::testing
