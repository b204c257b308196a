/*
 * Puts a value into the placeholders of a formula or alarm script and evaluates the resulting
 * program. Both entry points build the text in a ProgramText and try the arithmetic evaluator
 * first; the interpreter, bounded by kScriptLimits, runs only when that yields nothing.
 * ApplyValueFormula hands back the result as text, RunAlarmScript as a truth value.
 */
#include "protocol/base/value_formula.h"

#include "platform/duktape/arith_eval.h"

#include <optional>
#include <string>

namespace ranvex::protocol::base {

namespace {

// A program text built on the stack while it is short, as formulas are.
class ProgramText {
public:
    void append(std::string_view part) {
        if (!heap_ && size_ + part.size() <= sizeof local_) {
            part.copy(local_ + size_, part.size());
            size_ += part.size();
            return;
        }
        // The first part that does not fit moves the whole text to the heap: 250 bytes held plus a
        // part of 10 exceeds 256. From then on local_ is stale and later parts go to heap_, even
        // short ones.
        if (!heap_) heap_.emplace(local_, size_);
        heap_->append(part);
    }
    // The view points into this object, so it holds only until the next append or the end of the
    // object.
    std::string_view view() const { return heap_ ? std::string_view(*heap_) : std::string_view(local_, size_); }

private:
    char local_[256];
    std::size_t size_ = 0;
    std::optional<std::string> heap_;
};

template <class Out>
void replaceInto(const PlaceholderPattern& p, std::string_view text, std::string_view replacement, Out& out) {
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(p.literal, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(replacement);
        // The placeholder swallows its trailing characters: in "${value}|d+1" the scan skips "|d"
        // and resumes at "+1". Since pos moves through the source text alone, a replacement that
        // itself contains the placeholder is not expanded again.
        std::size_t end = hit + p.literal.size();
        while (end < text.size() && p.trailing.find(text[end]) != std::string_view::npos) ++end;
        pos = end;
    }
    out.append(text.substr(pos));
}

}  // namespace

std::string PlaceholderPattern::ReplaceAll(std::string_view text, std::string_view replacement) const {
    std::string out;
    out.reserve(text.size());
    replaceInto(*this, text, replacement, out);
    return out;
}

Result<std::string> ApplyValueFormula(std::string_view formula, std::string_view value) {
    if (formula.empty()) return std::string(value);
    ProgramText program;
    replaceInto(ValuePlaceholderPattern, formula, value, program);
    // Pure arithmetic cannot observe or leave any state: it needs no interpreter.
    if (auto quick = platform::duktape::EvaluateArithmetic(program.view())) return std::move(quick->text);
    auto run = platform::duktape::RunProgram(program.view(), kScriptLimits);
    if (!run) return Fail(run.error());
    return std::move(run->text);
}

Result<bool> RunAlarmScript(std::string_view script, std::string_view value) {
    ProgramText program;
    replaceInto(ValuePlaceholderPattern, script, value, program);
    if (auto quick = platform::duktape::EvaluateArithmetic(program.view())) return quick->truthy;
    auto run = platform::duktape::RunProgram(program.view(), kScriptLimits);
    if (!run) return Fail(run.error());
    return run->truthy;
}

}  // namespace ranvex::protocol::base
