/*
 * Strict text-to-number conversion and the wording of row messages. Both parsers require the whole
 * text to be consumed, so blanks or trailing characters fail, and they write the error only on
 * failure.
 */
#include "api/excel/sheet_rules.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace ranvex::api::sheet_rules {

std::optional<int64_t> parseInt(std::string_view s, std::string& error) {
    std::string_view digits = s;
    // from_chars takes a leading minus but no plus, so one plus is dropped here.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // After a dropped plus a digit must follow; otherwise "+-5" would be read as -5.
    bool signOk = digits.size() == s.size() || (!digits.empty() && digits[0] >= '0' && digits[0] <= '9');
    if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty() && signOk) return v;
    error = "parsing \"" + std::string(s) + "\": " +
            (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    return std::nullopt;
}

std::optional<double> parseNumber(std::string_view s, std::string& error) {
    // Decimal notation only: no "inf", "nan" or hexadecimal forms.
    bool decimal = !s.empty() && s.find_first_not_of("0123456789+-.eE") == std::string_view::npos;
    std::string_view body = s;
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    // "1.5.2" passes the character filter, but parsing stops at the second dot, so it is rejected.
    if (decimal && ec == std::errc() && p == body.data() + body.size() && !body.empty() && body[0] != '+' &&
        std::isfinite(v))
        return v;
    error = "parsing \"" + std::string(s) + "\": " +
            (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    return std::nullopt;
}

// The reason follows the number directly, so it has to start with "行": row 5 gives "第5行配置错误!".
std::string rowMessage(std::string_view sheet, size_t rowNumber, std::string_view reason) {
    std::string msg = "Excel配置文件中 ";
    msg += sheet;
    msg += " Sheet页的第";
    msg += std::to_string(rowNumber);
    msg += reason;
    return msg;
}

}  // namespace ranvex::api::sheet_rules
