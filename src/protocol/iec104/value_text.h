#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace ranvex::protocol::iec104 {

// A monitored value as the instance hands it to a device: single point state,
// double point state (0 to 3), raw normalized value, or short float.
struct DoublePointState {
    std::uint8_t State = 0;
};
using Value = std::variant<bool, DoublePointState, std::int16_t, float>;

// "true"/"false"; the double point state "0".."3"; the normalized value as its
// raw integer; a float in the shortest text that reads back as the same float,
// plain for decimal exponents -4 to 5, else with a signed two-digit exponent.
std::string ValueText(const Value& v);

}  // namespace ranvex::protocol::iec104
