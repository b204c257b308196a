#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ranvex::platform::text {

// The shortest digits that read back as the same number at F's width, plain for decimal
// exponents -4 to 5 ("12.5", "0.0001"), else in exponent form ("1.5e-05", "1e+06");
// "NaN", "+Inf", "-Inf" for the special values. The shortest digits have a decimal
// exponent in that range exactly when the number lies in [1e-4, 1e6) (no shorter text of
// a number below 1e6 reads 1e+06, and 1e-4 itself reads 0.0001), so one conversion in the
// form chosen by magnitude gives the text.
template <class F>
std::string ShortestText(F f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    const F a = std::fabs(f);
    const bool plain = a == F(0) || (a >= F(1e-4) && a < F(1e6));
    char buf[64];
    // A whole number in the plain range is its own shortest text; integer digits are much
    // cheaper than the shortest-digits search.
    if (plain && a >= F(1) && a == std::trunc(a)) {
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int32_t>(f));
        return std::string(buf, static_cast<std::size_t>(r.ptr - buf));
    }
    const auto r = std::to_chars(buf, buf + sizeof buf, f, plain ? std::chars_format::fixed : std::chars_format::scientific);
    return std::string(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace ranvex::platform::text
