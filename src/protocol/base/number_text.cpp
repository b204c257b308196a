#include "protocol/base/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/text/number.h"

namespace ranvex::protocol::base {

namespace {

// A plain decimal text of at most 15 digits ("123", "4.25"): the digits as an integer and
// the power of ten are both exact in a double, so the one division rounds correctly.
std::optional<double> plainDecimal(std::string_view body) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    if (body.size() > 16) return std::nullopt;
    std::uint64_t digits = 0;
    int count = 0;
    int fraction = -1;  // digits after the point; -1 without a point
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c >= '0' && c <= '9') {
            digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
            ++count;
            if (fraction >= 0) ++fraction;
        } else if (c == '.' && fraction < 0 && i > 0 && i + 1 < body.size()) {
            fraction = 0;
        } else {
            return std::nullopt;
        }
    }
    if (count == 0 || count > 15) return std::nullopt;
    const double v = static_cast<double>(digits);
    return fraction > 0 ? v / kPow10[fraction] : v;
}

}  // namespace

std::optional<double> ParseNumber(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
    if (auto plain = plainDecimal(body)) return negative ? -*plain : *plain;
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

std::string FormatNumber(double v) { return platform::text::ShortestText(v); }

}  // namespace ranvex::protocol::base
