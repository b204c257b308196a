#include "platform/rocketmq/client_logger.h"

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

// A mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 unlocks that one's load with
// relaxed order, so a load races with the next store.
struct Slot {
    std::mutex mu;
    std::shared_ptr<log::Sink> logger;  // guarded by mu
};

Slot& slot() {
    static auto* s = new Slot();  // never destroyed: threads may log during exit
    return *s;
}

}  // namespace

void SetClientLogger(std::shared_ptr<log::Sink> logger) {
    auto& s = slot();
    std::lock_guard lock(s.mu);
    s.logger.swap(logger);  // the previous one is released outside the lock
}

std::shared_ptr<log::Sink> GetClientLogger() {
    {
        auto& s = slot();
        std::lock_guard lock(s.mu);
        if (s.logger) return s.logger;
    }
    static auto fallback = std::make_shared<StderrLogger>();
    return fallback;
}

}  // namespace ranvex::platform::rocketmq
