#pragma once

#include <cstdint>
#include <span>

namespace ranvex::internal::modbus {

// CRC-16 of the serial line framing (initial 0xFFFF, reflected, no final inversion).
std::uint16_t Crc16(std::span<const std::uint8_t> data);

}  // namespace ranvex::internal::modbus
