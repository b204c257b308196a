/*
 * Turns slave address text into a byte by checking the characters first and the range afterwards.
 */
#include "protocol/modbus/slave_id.h"

#include <charconv>

namespace ranvex::protocol::modbus {

std::optional<uint8_t> ParseSlaveId(std::string_view text) {
    std::string_view s = text;
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // After the digit check, from_chars can fail only on overflow. A minus sign passes only with
    // zero, so "-0" gives 0 and "-1" is refused.
    if (r.ec != std::errc{} || v > 255 || (neg && v != 0)) return std::nullopt;
    return static_cast<uint8_t>(v);
}

}  // namespace ranvex::protocol::modbus
