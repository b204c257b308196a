#pragma once

// The language's number operations and the Math members that the arithmetic evaluator runs
// itself.

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

namespace ranvex::platform::duktape::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

std::int32_t toInt32(double d);
inline std::uint32_t toUint32(double d) { return static_cast<std::uint32_t>(toInt32(d)); }
// The language's remainder, spelled out where C's fmod is not guaranteed to agree.
double jsMod(double a, double b);

enum class Arity { One, Two, Many };

struct MathFunction {
    std::string_view name;
    Arity arity;
    double (*one)(double);
    double (*two)(double, double);
    double initial;  // for Many: the result without arguments
};

struct MathConstant {
    std::string_view name;
    double value;
};

// The pure Math functions and the Math constants.
std::span<const MathFunction> MathFunctions();
std::span<const MathConstant> MathConstants();

}  // namespace ranvex::platform::duktape::detail
