#include "platform/rocketmq/client_logger.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace ranvex::platform::rocketmq {
namespace {

class StderrLogger final : public log::Sink {
public:
    void Write(log::Level level, std::string_view msg, const LogFields& fields) override {
        if (level == log::Level::Debug) return;
        std::string line = "rocketmq\t";
        line += name(level);
        line += '\t';
        line += msg;
        for (const auto& [k, v] : fields) line += "\t" + k + "=" + v;
        line += '\n';
        std::lock_guard lock(mu_);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

private:
    static const char* name(log::Level level) {
        switch (level) {
            case log::Level::Info: return "info";
            case log::Level::Warn: return "warn";
            case log::Level::Error: return "error";
            default: return "fatal";
        }
    }
    std::mutex mu_;
};

std::atomic<std::shared_ptr<log::Sink>>& slot() {
    static auto* s = new std::atomic<std::shared_ptr<log::Sink>>();  // never destroyed: threads may log during exit
    return *s;
}

}  // namespace

void SetClientLogger(std::shared_ptr<log::Sink> logger) { slot().store(std::move(logger)); }

std::shared_ptr<log::Sink> GetClientLogger() {
    if (auto l = slot().load()) return l;
    static auto fallback = std::make_shared<StderrLogger>();
    return fallback;
}

}  // namespace ranvex::platform::rocketmq
