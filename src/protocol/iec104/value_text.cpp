#include "protocol/iec104/value_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "protocol/base/number_text.h"

namespace ranvex::protocol::iec104 {

namespace {

std::string floatText(float f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    // The shortest digits of the float, then the number's text rule on them: a
    // double read from those digits has no shorter form of its own.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    *r.ptr = '\0';
    return base::FormatNumber(std::strtod(buf, nullptr));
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
