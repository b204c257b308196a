#include "platform/rocketmq/client_logger.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace ranvex::platform::rocketmq {
namespace {

class StderrLogger final : public ClientLogger {
public:
    void Debug(std::string_view, const LogFields&) override {}
    void Info(std::string_view m, const LogFields& f) override { write("info", m, f); }
    void Warning(std::string_view m, const LogFields& f) override { write("warn", m, f); }
    void Error(std::string_view m, const LogFields& f) override { write("error", m, f); }
    void Fatal(std::string_view m, const LogFields& f) override { write("fatal", m, f); }
    void Level(std::string_view) override {}
    Result<void> OutputPath(std::string_view) override { return {}; }

private:
    void write(const char* level, std::string_view msg, const LogFields& fields) {
        std::string line = "rocketmq\t";
        line += level;
        line += '\t';
        line += msg;
        for (const auto& [k, v] : fields) line += "\t" + k + "=" + v;
        line += '\n';
        std::lock_guard lock(mu_);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    std::mutex mu_;
};

std::atomic<std::shared_ptr<ClientLogger>>& slot() {
    static auto* s = new std::atomic<std::shared_ptr<ClientLogger>>();  // never destroyed: threads may log during exit
    return *s;
}

}  // namespace

void SetClientLogger(std::shared_ptr<ClientLogger> logger) { slot().store(std::move(logger)); }

std::shared_ptr<ClientLogger> GetClientLogger() {
    if (auto l = slot().load()) return l;
    static auto fallback = std::make_shared<StderrLogger>();
    return fallback;
}

}  // namespace ranvex::platform::rocketmq
