/*
 * Supplies the number semantics that the arithmetic evaluator needs where C++ operators and
 * library calls differ from the language. The evaluator's operators use the conversions and
 * remainder directly, while the Math members are reached by name through two constant tables. An
 * entry's arity decides which of its function pointers is called, and the other one is null.
 */
#include "platform/duktape/js_math.h"

#include <cmath>

namespace ranvex::platform::duktape::detail {

std::int32_t toInt32(double d) {
    if (!std::isfinite(d)) return 0;
    // Reduces modulo 2^32 and then shifts negatives up, so -1 becomes 4294967295, which the final
    // casts turn back into -1.
    d = std::fmod(std::trunc(d), 4294967296.0);
    if (d < 0) d += 4294967296.0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(d));
}

double jsMod(double a, double b) {
    if (std::isinf(b)) return std::isinf(a) ? kNaN : a;
    // Returning the dividend itself keeps a negative zero: -0 % 5 is -0.
    if (a == 0) return (b == 0 || std::isnan(b)) ? kNaN : a;
    return std::fmod(a, b);
}

namespace {

// Half-way cases go toward +Infinity; results in [-0.5, 0.5) keep the sign of their zero.
double mathRound(double x) {
    if (std::isnan(x) || std::isinf(x) || x == 0) return x;
    // Without this case 0.49999999999999994 would give 1, because adding 0.5 already rounds up to
    // 1.0.
    if (x >= -0.5 && x < 0.5) return x < 0 ? -0.0 : 0.0;
    return std::floor(x + 0.5);
}

double mathSign(double x) {
    if (std::isnan(x) || x == 0) return x;
    return x > 0 ? 1 : -1;
}

// The language's power: NaN for a NaN exponent and for |x| = 1 with an infinite exponent,
// and exact results for a zero base with a negative exponent.
double jsPow(double x, double y) {
    if (std::isnan(y)) return kNaN;
    // C's pow returns 1 here, so the case must be caught before the call below.
    if (std::fabs(x) == 1.0 && std::isinf(y)) return kNaN;
    if (x == 0 && y < 0) {
        if (!std::signbit(x)) return kInf;
        // Only an odd negative integer leaves exactly -1: for a base of -0, y = -3 gives
        // -Infinity, while -2 and -2.5 give +Infinity.
        return std::fmod(y, 2) == -1.0 ? -kInf : kInf;
    }
    if (std::isnan(x) && y == 0) return 1.0;
    return std::pow(x, y);
}

// Signed zeros ordered as the language orders them; a NaN argument wins.
double jsMax(double a, double b) {
    if (a == 0 && b == 0) return (!std::signbit(a) || !std::signbit(b)) ? 0.0 : -0.0;
    // fmax prefers a number over a NaN, so the evaluator's call() tracks NaN arguments itself and
    // stops folding after the first.
    return std::fmax(a, b);
}

double jsMin(double a, double b) {
    if (a == 0 && b == 0) return (std::signbit(a) || std::signbit(b)) ? -0.0 : 0.0;
    return std::fmin(a, b);
}

// Plain wrappers give the table one unambiguous address each, as the std functions are overloaded.
double fAbs(double x) { return std::fabs(x); }
double fAcos(double x) { return std::acos(x); }
double fAsin(double x) { return std::asin(x); }
double fAtan(double x) { return std::atan(x); }
double fCbrt(double x) { return std::cbrt(x); }
double fCeil(double x) { return std::ceil(x); }
double fCos(double x) { return std::cos(x); }
double fExp(double x) { return std::exp(x); }
double fFloor(double x) { return std::floor(x); }
double fLog(double x) { return std::log(x); }
double fLog10(double x) { return std::log10(x); }
double fLog2(double x) { return std::log2(x); }
double fSin(double x) { return std::sin(x); }
double fSqrt(double x) { return std::sqrt(x); }
double fTan(double x) { return std::tan(x); }
double fTrunc(double x) { return std::trunc(x); }
double fAtan2(double y, double x) { return std::atan2(y, x); }

// For Many, the last field seeds the fold and must be its identity: -Infinity for max, which is
// also what Math.max() returns.
constexpr MathFunction kMathFunctions[] = {
    {"abs", Arity::One, fAbs, nullptr, 0},       {"acos", Arity::One, fAcos, nullptr, 0},
    {"asin", Arity::One, fAsin, nullptr, 0},     {"atan", Arity::One, fAtan, nullptr, 0},
    {"atan2", Arity::Two, nullptr, fAtan2, 0},   {"cbrt", Arity::One, fCbrt, nullptr, 0},
    {"ceil", Arity::One, fCeil, nullptr, 0},     {"cos", Arity::One, fCos, nullptr, 0},
    {"exp", Arity::One, fExp, nullptr, 0},       {"floor", Arity::One, fFloor, nullptr, 0},
    {"log", Arity::One, fLog, nullptr, 0},       {"log10", Arity::One, fLog10, nullptr, 0},
    {"log2", Arity::One, fLog2, nullptr, 0},     {"max", Arity::Many, nullptr, jsMax, -kInf},
    {"min", Arity::Many, nullptr, jsMin, kInf},  {"pow", Arity::Two, nullptr, jsPow, 0},
    {"round", Arity::One, mathRound, nullptr, 0}, {"sign", Arity::One, mathSign, nullptr, 0},
    {"sin", Arity::One, fSin, nullptr, 0},       {"sqrt", Arity::One, fSqrt, nullptr, 0},
    {"tan", Arity::One, fTan, nullptr, 0},       {"trunc", Arity::One, fTrunc, nullptr, 0},
};

constexpr MathConstant kMathConstants[] = {
    {"E", 2.718281828459045},        {"LN10", 2.302585092994046},     {"LN2", 0.6931471805599453},
    {"LOG10E", 0.4342944819032518},  {"LOG2E", 1.4426950408889634},   {"PI", 3.141592653589793},
    {"SQRT1_2", 0.7071067811865476}, {"SQRT2", 1.4142135623730951},
};

}  // namespace

// The evaluator keeps a pointer to the entry it finds, so the table must have static lifetime.
std::span<const MathFunction> MathFunctions() { return kMathFunctions; }
std::span<const MathConstant> MathConstants() { return kMathConstants; }

}  // namespace ranvex::platform::duktape::detail
