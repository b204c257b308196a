#include "protocol/iec104/value_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace ranvex::protocol::iec104 {

namespace {

// The shortest digits of the float, laid out by the number's text rule: plain for
// decimal exponents -4 to 5, else as they come ("1.5e-05", "1e+06").
std::string floatText(float f) {
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
    char sci[32];
    char* end = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific).ptr;
    const char* e = static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
    int exp = 0;
    std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
    if (exp < -4 || exp > 5) return std::string(sci, static_cast<std::size_t>(end - sci));

    char out[32];
    char* o = out;
    const char* m = sci;
    if (*m == '-') *o++ = *m++;
    char digits[16];
    int n = 0;
    for (; m < e; ++m) {
        if (*m != '.') digits[n++] = *m;
    }
    const int dp = exp + 1;  // digits before the decimal point
    if (dp <= 0) {
        *o++ = '0';
        *o++ = '.';
        for (int i = 0; i < -dp; ++i) *o++ = '0';
        for (int i = 0; i < n; ++i) *o++ = digits[i];
    } else if (dp >= n) {
        for (int i = 0; i < n; ++i) *o++ = digits[i];
        for (int i = n; i < dp; ++i) *o++ = '0';
    } else {
        for (int i = 0; i < dp; ++i) *o++ = digits[i];
        *o++ = '.';
        for (int i = dp; i < n; ++i) *o++ = digits[i];
    }
    return std::string(out, static_cast<std::size_t>(o - out));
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
