#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ranvex::protocol::base {

// A 64-bit floating-point number read from the whole text: an optional sign ('+' or
// '-'), decimal digits with an optional fraction and exponent, or NaN / Inf /
// Infinity in any case. No blanks; a value too large for a double fails.
std::optional<double> ParseNumber(std::string_view text);

// Shortest digits that read back to the same number; plain for decimal exponents -4
// to 5, otherwise exponent form with a sign and at least two exponent digits
// (1e+06, 1.234567e+06, 1e-05). NaN, +Inf, -Inf for the special values.
std::string FormatNumber(double v);

}  // namespace ranvex::protocol::base
