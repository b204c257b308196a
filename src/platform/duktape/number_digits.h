#pragma once

// The shortest digits of a number, shared by NumberText and the arithmetic evaluator.

#include <string>

namespace ranvex::platform::duktape::detail {

// Shortest digits of a finite non-zero |v| and its decimal exponent (v = d.ddd * 10^exp10);
// the number of digits.
int shortestDigits(double v, char (&digits)[24], int& exp10);

// Whether |v| lies exactly half-way between two shortest candidates, whose last digit has
// the weight 10^p.
bool isDecimalTie(double v, int p);

// The text of a finite non-zero v from its k shortest digits.
std::string digitsText(double v, const char (&digits)[24], int k, int exp10);

}  // namespace ranvex::platform::duktape::detail
