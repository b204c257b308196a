// One formula run on a heap made for it versus on a kept heap with a fresh global per run.
#include <time.h>

#include <cstdint>

#include <benchmark/benchmark.h>

#include "platform/duktape/js_runtime.h"

namespace {

namespace js = ranvex::platform::duktape;

constexpr std::string_view kFormula = "123 * 0.1";
// The limits the formula evaluator uses.
const js::RunLimits kLimits{std::chrono::milliseconds(1000), 16u * 1024u * 1024u};

void BM_FreshHeap(benchmark::State& state) {
    for (auto _ : state) {
        auto r = js::RunProgram(kFormula, kLimits);
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreshHeap)->Threads(1)->Threads(4)->UseRealTime();

// Arg: runs per heap before it is dropped.
void BM_ReusedHeap(benchmark::State& state) {
    js::ReusedHeapRunner runner(kLimits, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto r = runner.Run(kFormula);
        if (!r) state.SkipWithError(r.error().message.c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReusedHeap)->Arg(16)->Arg(256)->Threads(1)->Threads(4)->UseRealTime();

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Both ways in alternating blocks on one thread, so a busy machine slows them alike.
// Counters are runs per second of this thread's CPU time, i.e. per core.
void BM_FreshVsReusedPaired(benchmark::State& state) {
    constexpr int kBlock = 32;
    js::ReusedHeapRunner runner(kLimits, js::ReusedHeapRunner::kDefaultRunsPerHeap);
    double freshCpu = 0, reusedCpu = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        double t0 = threadCpuSeconds();
        for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(js::RunProgram(kFormula, kLimits));
        double t1 = threadCpuSeconds();
        for (int i = 0; i < kBlock; ++i) benchmark::DoNotOptimize(runner.Run(kFormula));
        double t2 = threadCpuSeconds();
        freshCpu += t1 - t0;
        reusedCpu += t2 - t1;
        runs += kBlock;
    }
    state.counters["fresh_per_core_s"] = static_cast<double>(runs) / freshCpu;
    state.counters["reused_per_core_s"] = static_cast<double>(runs) / reusedCpu;
    state.counters["reused_over_fresh"] = freshCpu / reusedCpu;
}
BENCHMARK(BM_FreshVsReusedPaired);

}  // namespace
