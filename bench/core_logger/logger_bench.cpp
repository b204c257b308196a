// The process logger's per-line cost: the level check a caller makes before building a
// line, a line below the level, and a line written to a core that only counts, on 1 and 4
// threads at once.
#include <atomic>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "core/logger.h"

namespace {

using ranvex::core::Level;

struct countingCore : ranvex::core::LogCore {
    std::atomic<long> lines{0};
    bool Enabled(Level level) const override { return level >= Level::Warn; }
    void Write(const ranvex::core::Entry&) override { lines.fetch_add(1, std::memory_order_relaxed); }
};

ranvex::core::Logger& logger() {
    static ranvex::core::Logger* log = [] {
        auto* l = new ranvex::core::Logger();
        l->SetCore(std::make_shared<countingCore>());
        return l;
    }();
    return *log;
}

void BM_EnabledCheck(benchmark::State& state) {
    auto& log = logger();
    for (auto _ : state) benchmark::DoNotOptimize(log.Enabled(Level::Info));
}
BENCHMARK(BM_EnabledCheck)->Threads(1)->Threads(4);

void BM_LineBelowLevel(benchmark::State& state) {
    auto& log = logger();
    for (auto _ : state) log.Info("value");
}
BENCHMARK(BM_LineBelowLevel)->Threads(1)->Threads(4);

void BM_LineWritten(benchmark::State& state) {
    auto& log = logger();
    for (auto _ : state) log.Warn("value");
}
BENCHMARK(BM_LineWritten)->Threads(1)->Threads(4);

}  // namespace
