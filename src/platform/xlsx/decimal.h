#pragma once

// Numbers as the decimal digits a format shows.

#include <string>

namespace ranvex::platform::xlsx::detail {

// A non-negative value as decimal digits: 15 significant digits, as spreadsheets keep them.
struct Decimal {
    std::string digits;  // no leading or trailing zeros; empty for zero
    int point = 0;       // digits before the decimal point; negative or past the digits allowed
};

// The decimal digits of a >= 0.
Decimal toDecimal(double a);
// Rounds half away from zero to the given number of digits after the point.
void roundTo(Decimal& d, int decimals);
// The digits before the point, "" below 1.
std::string integerDigits(const Decimal& d);
// The first n digits after the point.
std::string fractionDigits(const Decimal& d, int n);
// General: at most 11 characters besides the sign, in scientific notation with six
// significant digits below 1E-4 or when the integer part would need more.
std::string general(double v);

}  // namespace ranvex::platform::xlsx::detail
