#include "protocol/iec104/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace ranvex::protocol::iec104 {

namespace {

// The shortest digits of the float, laid out by the number's text rule: plain for
// decimal exponents -4 to 5 ("12.5", "0.0001"), else in exponent form ("1.5e-05",
// "1e+06"). A float's shortest digits have a decimal exponent in that range exactly when
// the float lies in [1e-4f, 1e6f) (no shorter text of a float below 1e6f reads 1e+06, and
// 1e-4f itself reads 0.0001), so one conversion in the form chosen by magnitude gives it.
std::string floatText(float f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    const float a = std::fabs(f);
    const bool plain = a == 0.0f || (a >= 1e-4f && a < 1e6f);
    char buf[32];
    // A whole number in the plain range is its own shortest text; integer digits are much
    // cheaper than the shortest-digits search.
    if (plain && a >= 1.0f && a == std::trunc(a)) {
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int32_t>(f));
        return std::string(buf, static_cast<std::size_t>(r.ptr - buf));
    }
    const auto r = std::to_chars(buf, buf + sizeof buf, f, plain ? std::chars_format::fixed : std::chars_format::scientific);
    return std::string(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace

std::string ValueText(const Value& v) {
    struct visitor {
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(DoublePointState d) const { return std::to_string(d.State & 0x03); }
        std::string operator()(std::int16_t n) const { return std::to_string(n); }
        std::string operator()(float f) const { return floatText(f); }
    };
    return std::visit(visitor{}, v);
}

}  // namespace ranvex::protocol::iec104
