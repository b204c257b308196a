/*
 * Computes the CRC-16 of serial frames one byte at a time, using a 256-entry table built at
 * compile time.
 */
#include "internal/modbus/crc.h"

#include <array>

namespace ranvex::internal::modbus {

namespace {

constexpr std::array<std::uint16_t, 256> makeTable() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t c = static_cast<std::uint16_t>(i);
        // Bits leave at the low end, hence the reflected polynomial 0xA001; entry 1 comes out as
        // 0xC0C1.
        for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<std::uint16_t>((c >> 1) ^ 0xA001) : static_cast<std::uint16_t>(c >> 1);
        t[i] = c;
    }
    return t;
}
constexpr auto kTable = makeTable();

}  // namespace

std::uint16_t Crc16(std::span<const std::uint8_t> data) {
    std::uint16_t crc = 0xFFFF;
    // Empty input skips the loop and yields 0xFFFF.
    for (std::uint8_t b : data) crc = static_cast<std::uint16_t>((crc >> 8) ^ kTable[(crc ^ b) & 0xFF]);
    return crc;
}

}  // namespace ranvex::internal::modbus
