#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/error/error.h"

namespace ranvex::protocol::modbus {

// The value text of a register run by data type code. Only the code's size is read from
// the start of the run (text codes: the whole run). A code outside the table fails with
// kind NotFound; a run shorter than the code's size fails with kind Invalid, which ends
// the decoding of the whole group rather than passing over one point.
Result<std::string> BytesToString(std::span<const uint8_t> run, int code);

// The BCD digits of one byte; only a first byte drops its leading zero. A nibble above 9
// counts as 0.
std::string bcdNibbleToString(uint8_t b, bool first);

// Float texts: shortest round-trip digits, written positionally, never with an exponent.
std::string FormatFloat32(float v);
std::string FormatFloat64(double v);

}  // namespace ranvex::protocol::modbus
