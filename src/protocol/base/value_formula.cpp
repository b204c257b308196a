#include "protocol/base/value_formula.h"

#include "protocol/base/arith_eval.h"

namespace ranvex::protocol::base {

std::string PlaceholderPattern::ReplaceAll(std::string_view text, std::string_view replacement) const {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(literal, pos);
        if (hit == std::string_view::npos) break;
        out.append(text, pos, hit - pos);
        out.append(replacement);
        std::size_t end = hit + literal.size();
        while (end < text.size() && trailing.find(text[end]) != std::string_view::npos) ++end;
        pos = end;
    }
    out.append(text, pos, std::string_view::npos);
    return out;
}

Result<std::string> ApplyValueFormula(std::string_view formula, std::string_view value) {
    if (formula.empty()) return std::string(value);
    const std::string program = ValuePlaceholderPattern.ReplaceAll(formula, value);
    // Pure arithmetic cannot observe or leave any state: it needs no interpreter.
    if (auto quick = EvaluateArithmetic(program)) return std::move(quick->text);
    auto run = platform::duktape::RunProgram(program, kScriptLimits);
    if (!run) return Fail(run.error());
    return std::move(run->text);
}

Result<bool> RunAlarmScript(std::string_view script, std::string_view value) {
    const std::string program = ValuePlaceholderPattern.ReplaceAll(script, value);
    if (auto quick = EvaluateArithmetic(program)) return quick->truthy;
    auto run = platform::duktape::RunProgram(program, kScriptLimits);
    if (!run) return Fail(run.error());
    return run->truthy;
}

}  // namespace ranvex::protocol::base
