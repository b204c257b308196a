#pragma once

#include <string>
#include <string_view>

#include "platform/duktape/js_runtime.h"
#include "platform/error/error.h"

namespace ranvex::protocol::base {

// The value placeholder: "${value}" followed by any run of the characters 'd', 'f'
// and '|', which belong to the placeholder. Matches are found left to right and
// never overlap. Immutable; shared by every thread.
struct PlaceholderPattern {
    std::string_view literal;
    std::string_view trailing;

    // Every match replaced by `replacement`, inserted as it is: no character of it has
    // a meaning of its own.
    std::string ReplaceAll(std::string_view text, std::string_view replacement) const;
};

inline constexpr PlaceholderPattern ValuePlaceholderPattern{"${value}", "d|f"};

// Limits of each formula and alarm-script run.
inline constexpr platform::duktape::RunLimits kScriptLimits{std::chrono::milliseconds(100), 16u * 1024u * 1024u};

// Applies a value formula to a value text: an empty formula gives the value unchanged;
// otherwise the placeholders are replaced and the program's completion value, as text,
// is the result. A failure carries the interpreter's error text.
Result<std::string> ApplyValueFormula(std::string_view formula, std::string_view value);

// Runs an alarm script with the value in its placeholders; the result's truth value.
Result<bool> RunAlarmScript(std::string_view script, std::string_view value);

}  // namespace ranvex::protocol::base
