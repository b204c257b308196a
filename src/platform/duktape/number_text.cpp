#include "platform/duktape/arith_eval.h"
#include "platform/duktape/number_digits.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace ranvex::platform::duktape {

namespace detail {

// Shortest digits of a finite non-zero |v| and its decimal exponent (v = d.ddd * 10^exp10).
int shortestDigits(double v, char (&digits)[24], int& exp10) {
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = sci.find('e');
    int k = 0;
    for (char c : sci.substr(0, e))
        if (c != '.') digits[k++] = c;
    exp10 = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    return k;
}

// Whether |v| lies exactly half-way between two shortest candidates, whose last digit has
// the weight 10^p. The language leaves that choice open: we pick the even one, the
// interpreter the larger. An odd multiple of 2^q (q < 0) ends in a 5 at the weight 10^q,
// so |v| is such a half-way point exactly when q = p - 1.
bool isDecimalTie(double v, int p) {
    int e2 = 0;
    const double frac = std::frexp(std::fabs(v), &e2);
    auto m = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    int q = e2 - 53;
    while ((m & 1) == 0) {
        m >>= 1;
        ++q;
    }
    return q < 0 && q == p - 1;
}

// The text of a finite non-zero v from its shortest digits.
std::string digitsText(double v, const char (&digits)[24], int k, int exp10) {
    std::string out;
    if (v < 0) out.push_back('-');
    const int n = exp10 + 1;  // the number is 0.d1d2...dk times 10^n

    const std::string_view d(digits, static_cast<std::size_t>(k));
    if (k <= n && n <= 21) {
        out.append(d);
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(d.substr(0, static_cast<std::size_t>(n)));
        out.push_back('.');
        out.append(d.substr(static_cast<std::size_t>(n)));
    } else if (-6 < n && n <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-n), '0');
        out.append(d);
    } else {
        out.push_back(d[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(d.substr(1));
        }
        out.push_back('e');
        out.push_back(n - 1 < 0 ? '-' : '+');
        out.append(std::to_string(n - 1 < 0 ? 1 - n : n - 1));
    }
    return out;
}

}  // namespace detail

using namespace detail;

std::string NumberText(double v) {
    if (std::isnan(v)) return "NaN";
    if (v == 0) return "0";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    char digits[24];
    int exp10 = 0;
    const int k = shortestDigits(v, digits, exp10);
    return digitsText(v, digits, k, exp10);
}

}  // namespace ranvex::platform::duktape
