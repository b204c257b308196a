#include "platform/xlsx/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace ranvex::platform::xlsx {

namespace {

struct CodeFormat {
    std::string_view code;
    NumberFormat format;
};

constexpr CodeFormat kCodes[] = {
    {"General", NumberFormat::General}, {"0", NumberFormat::Integer},       {"0.00", NumberFormat::Fixed2},
    {"#,##0", NumberFormat::Grouped},   {"#,##0.00", NumberFormat::Grouped2}, {"@", NumberFormat::Text},
};

std::string printf1(const char* fmt, double v) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, fmt, v);
    if (n <= 0) return {};
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    // "%.2f" of a large magnitude runs to some 300 digits.
    std::string out(static_cast<size_t>(n), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, v);
    return out;
}

// Up to 15 significant digits, trailing zeros dropped, exponent as "E+20".
std::string general(double v) {
    if (v == 0) return "0";
    if (v == std::trunc(v) && std::fabs(v) < 1e15) return printf1("%.0f", v);
    std::string s = printf1("%.15g", v);
    auto e = s.find('e');
    if (e == std::string::npos) return s;
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    if (mant.find('.') != std::string::npos) {
        while (mant.back() == '0') mant.pop_back();
        if (mant.back() == '.') mant.pop_back();
    }
    return mant + "E" + exp;  // printf already writes a sign and two digits at least
}

// Two decimals, rounded half away from zero on the value's 15-digit decimal text, as a
// spreadsheet shows it: binary printf rounding would give 0.125 -> "0.12" and 1.005 -> "1.00".
std::string fixed2(double v) {
    double a = std::fabs(v);
    if (a < 1e-3 || a >= 1e15) return printf1("%.2f", v);  // rounds to 0.00, or no fraction digits left
    std::string t = printf1("%.15g", a);                     // plain notation in this range
    std::string digits;
    std::size_t dot = t.find('.');
    std::string intPart = dot == std::string::npos ? t : t.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : t.substr(dot + 1);
    bool up = frac.size() > 2 && frac[2] >= '5';
    frac.resize(2, '0');
    digits = intPart + frac;
    if (up) {
        std::size_t i = digits.size();
        while (i > 0) {
            --i;
            if (digits[i] == '9') {
                digits[i] = '0';
            } else {
                ++digits[i];
                break;
            }
            if (i == 0) digits.insert(digits.begin(), '1');
        }
    }
    std::string out = digits.substr(0, digits.size() - 2) + "." + digits.substr(digits.size() - 2);
    if (v < 0) out.insert(out.begin(), '-');
    return out;
}

// Rounds half away from zero at the given number of decimals.
std::string fixed(double v, int decimals) {
    std::string s = decimals == 0 ? printf1("%.0f", std::round(v)) : fixed2(v);
    // "-0" and "-0.00" display without a sign.
    if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
    return s;
}

std::string grouped(std::string s) {
    size_t begin = s[0] == '-' ? 1 : 0;
    size_t end = s.find('.');
    if (end == std::string::npos) end = s.size();
    for (size_t i = end; i > begin + 3; i -= 3) s.insert(i - 3, 1, ',');
    return s;
}

}  // namespace

NumberFormat BuiltinNumberFormat(int id) {
    switch (id) {
        case 1: return NumberFormat::Integer;
        case 2: return NumberFormat::Fixed2;
        case 3: return NumberFormat::Grouped;
        case 4: return NumberFormat::Grouped2;
        case 49: return NumberFormat::Text;
        default: return NumberFormat::General;
    }
}

NumberFormat CustomNumberFormat(std::string_view code) {
    for (const auto& c : kCodes)
        if (c.code == code) return c.format;
    return NumberFormat::General;
}

std::string FormatNumber(std::string_view stored, NumberFormat format) {
    double v = 0;
    const char* first = stored.data();
    const char* last = first + stored.size();
    if (first != last && *first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr != last || !std::isfinite(v)) return std::string(stored);
    switch (format) {
        case NumberFormat::Integer: return fixed(v, 0);
        case NumberFormat::Fixed2: return fixed(v, 2);
        case NumberFormat::Grouped: return grouped(fixed(v, 0));
        case NumberFormat::Grouped2: return grouped(fixed(v, 2));
        case NumberFormat::General:
        case NumberFormat::Text: break;
    }
    return general(v);
}

}  // namespace ranvex::platform::xlsx
