#include "core/logger.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/text/json.h"

namespace ranvex::core {
namespace {

// Fallback before the configured logger exists: console layout on standard error.
class StderrCore final : public LogCore {
public:
    bool Enabled(Level) const override { return true; }
    void Write(const Entry& e) override {
        static constexpr const char* kNames[] = {"debug", "info", "warn", "error", "dpanic", "panic", "fatal"};
        auto t = std::chrono::system_clock::to_time_t(e.time);
        std::tm tm{};
        localtime_r(&t, &tm);
        char ts[32];
        std::strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &tm);
        std::string line = ts;
        line += '\t';
        line += kNames[static_cast<int>(e.level) + 1];
        line += '\t';
        line += e.message;
        if (e.fields && !e.fields->empty()) {
            nlohmann::ordered_json obj = nlohmann::ordered_json::object();
            for (const auto& f : *e.fields) obj[f.key] = f.value;
            line += '\t';
            line += platform::text::DumpJson(obj);
        }
        line += '\n';
        std::lock_guard lock(mu_);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

private:
    std::mutex mu_;
};

}  // namespace

void Logger::Log(Level level, std::string_view msg, const Fields& fields, std::source_location loc) {
    auto core = load();
    if (!core) {
        static auto fallback = std::make_shared<StderrCore>();
        core = fallback;
    }
    if (!core->Enabled(level)) return;
    Entry e{level, std::chrono::system_clock::now(), msg, &fields, loc};
    core->Write(e);
}

void Logger::Fatal(std::string_view msg, const Fields& f, std::source_location l) {
    Log(Level::Fatal, msg, f, l);
    Sync();
    std::fflush(nullptr);
    std::_Exit(1);
}

bool Logger::Enabled(Level level) const {
    auto core = load();
    return !core || core->Enabled(level);
}

std::shared_ptr<LogCore> Logger::load() const {
    std::lock_guard lock(mu_);
    return core_;
}

void Logger::SetCore(std::shared_ptr<LogCore> core) {
    std::shared_ptr<LogCore> old;
    {
        std::lock_guard lock(mu_);
        old = std::exchange(core_, std::move(core));
    }
}
std::shared_ptr<LogCore> Logger::Core() const { return load(); }
void Logger::Sync() {
    if (auto core = load()) core->Sync();
}

Logger& AppLogger() {
    static Logger* logger = new Logger();  // never destroyed: threads may log during exit
    return *logger;
}

}  // namespace ranvex::core
