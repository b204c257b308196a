#include "protocol/base/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace ranvex::protocol::base {

std::optional<double> ParseNumber(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    // from_chars takes "nan(...)", which a plain number text never holds.
    if (body.find('(') != std::string_view::npos) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    if (end != body.data() + body.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large fails; too small reads as the nearest representable value.
        std::string copy(body);
        v = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(v)) return std::nullopt;
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

std::string FormatNumber(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::size_t e = sci.find('e');
    int exp = std::atoi(sci.c_str() + e + 1);
    if (exp < -4 || exp > 5) return sci;

    std::string sign;
    std::string mant = sci.substr(0, e);
    if (!mant.empty() && mant.front() == '-') {
        sign = "-";
        mant.erase(0, 1);
    }
    std::string digits;
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    int dp = exp + 1;  // digits before the decimal point
    std::string out;
    if (dp <= 0) {
        out = "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
    } else if (static_cast<std::size_t>(dp) >= digits.size()) {
        out = digits + std::string(static_cast<std::size_t>(dp) - digits.size(), '0');
    } else {
        out = digits.substr(0, static_cast<std::size_t>(dp)) + "." + digits.substr(static_cast<std::size_t>(dp));
    }
    return sign + out;
}

}  // namespace ranvex::protocol::base
