#include "core/logger.h"

#include <atomic>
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

std::shared_ptr<LogCore>& fallbackCore() {
    static auto* fallback = new std::shared_ptr<LogCore>(std::make_shared<StderrCore>());  // kept for exit-time lines
    return *fallback;
}

constexpr Level kLevels[] = {Level::Debug, Level::Info,   Level::Warn, Level::Error,
                             Level::DPanic, Level::Panic, Level::Fatal};

unsigned levelBits(const LogCore& core) {
    unsigned bits = 0;
    for (Level l : kLevels)
        if (core.Enabled(l)) bits |= 1u << (static_cast<int>(l) + 1);
    return bits;
}

std::uint64_t nextGeneration() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// This thread's copy of the last core it wrote to, with the generation it was read at.
struct coreCache {
    std::uint64_t generation = 0;
    std::shared_ptr<LogCore> core;
    ~coreCache();
};
thread_local bool t_cacheGone = false;  // set once this thread's copy is destroyed
thread_local coreCache t_cache;
coreCache::~coreCache() { t_cacheGone = true; }

}  // namespace

Logger::Logger() : levels_(levelBits(*fallbackCore())), generation_(nextGeneration()) {}
Logger::~Logger() = default;

LogCore* Logger::current(std::shared_ptr<LogCore>& held) {
    const std::uint64_t g = generation_.load(std::memory_order_acquire);
    if (!t_cacheGone) {
        coreCache& c = t_cache;
        if (c.generation != g) {
            std::lock_guard lock(mu_);
            c.core = core_ ? core_ : fallbackCore();
            c.generation = generation_.load(std::memory_order_relaxed);
        }
        return c.core.get();
    }
    held = load();
    if (!held) held = fallbackCore();
    return held.get();
}

void Logger::Log(Level level, std::string_view msg, const Fields& fields, std::source_location loc) {
    if (!Enabled(level)) return;
    std::shared_ptr<LogCore> held;
    LogCore* core = current(held);
    if (!core->Enabled(level)) return;  // the core was replaced after the check above
    Entry e{level, std::chrono::system_clock::now(), msg, &fields, loc};
    core->Write(e);
}

void Logger::Fatal(std::string_view msg, const Fields& f, std::source_location l) {
    Log(Level::Fatal, msg, f, l);
    Sync();
    std::fflush(nullptr);
    std::_Exit(1);
}

std::shared_ptr<LogCore> Logger::load() const {
    std::lock_guard lock(mu_);
    return core_;
}

void Logger::SetCore(std::shared_ptr<LogCore> core) {
    std::shared_ptr<LogCore> old;
    {
        std::lock_guard lock(mu_);
        levels_.store(levelBits(core ? *core : *fallbackCore()), std::memory_order_relaxed);
        old = std::exchange(core_, std::move(core));
        generation_.store(nextGeneration(), std::memory_order_release);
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
