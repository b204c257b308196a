// Cost of one formula run (a fresh interpreter each time) and of limit text formatting.
#include <benchmark/benchmark.h>

#include "protocol/base/number_text.h"
#include "protocol/base/value_formula.h"

namespace {

void BM_ApplyValueFormula(benchmark::State& state) {
    for (auto _ : state) {
        auto r = ranvex::protocol::base::ApplyValueFormula("${value} * 0.1", "123");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ApplyValueFormula);

void BM_PlaceholderReplace(benchmark::State& state) {
    for (auto _ : state) {
        auto s = ranvex::protocol::base::ValuePlaceholderPattern.ReplaceAll("(${value}df - 32) * 5 / 9 + ${value}", "71.5");
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_PlaceholderReplace);

void BM_FormatNumber(benchmark::State& state) {
    double v = 1234567.25;
    for (auto _ : state) {
        auto s = ranvex::protocol::base::FormatNumber(v);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_FormatNumber);

}  // namespace
