// One formula run on a heap made for it versus on a kept heap with a fresh global per run.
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

}  // namespace
