// Cost of one formula run and of limit text formatting. The formulas are those people
// write: scaling, offsets, steps and rounding, with a value substituted. Pure arithmetic
// is evaluated without an interpreter; the interpreter figures are the same programs on a
// fresh interpreter each run, as every other formula still runs.
#include <benchmark/benchmark.h>

#include "platform/duktape/js_runtime.h"
#include "protocol/base/number_text.h"
#include "protocol/base/value_formula.h"

namespace {

namespace base = ranvex::protocol::base;

struct Formula {
    const char* formula;
    const char* value;
};

constexpr Formula kFormulas[] = {
    {"${value} * 0.1", "123"},
    {"(${value}-4)/16*100", "12.5"},
    {"${value}>0?1:0", "-3"},
    {"Math.round(${value}*10)/10", "71.26"},
};

void BM_ApplyValueFormula(benchmark::State& state) {
    const Formula& f = kFormulas[state.range(0)];
    for (auto _ : state) {
        auto r = base::ApplyValueFormula(f.formula, f.value);
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(f.formula);
}
BENCHMARK(BM_ApplyValueFormula)->DenseRange(0, 3);

void BM_FreshInterpreter(benchmark::State& state) {
    const Formula& f = kFormulas[state.range(0)];
    const std::string program = base::ValuePlaceholderPattern.ReplaceAll(f.formula, f.value);
    for (auto _ : state) {
        auto r = ranvex::platform::duktape::RunProgram(program, base::kScriptLimits);
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(f.formula);
}
BENCHMARK(BM_FreshInterpreter)->DenseRange(0, 3);

// A formula that is not pure arithmetic: one attempt of the evaluator, then the interpreter.
void BM_ApplyValueFormulaWithName(benchmark::State& state) {
    for (auto _ : state) {
        auto r = base::ApplyValueFormula("parseInt('${value}') * 2", "21");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ApplyValueFormulaWithName);

void BM_PlaceholderReplace(benchmark::State& state) {
    for (auto _ : state) {
        auto s = base::ValuePlaceholderPattern.ReplaceAll("(${value}df - 32) * 5 / 9 + ${value}", "71.5");
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_PlaceholderReplace);

void BM_FormatNumber(benchmark::State& state) {
    double v = 1234567.25;
    for (auto _ : state) {
        auto s = base::FormatNumber(v);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_FormatNumber);

}  // namespace
