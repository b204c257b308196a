#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ranvex::protocol::modbus {

// A device's SlaveId text as a slave address: a decimal integer with an optional sign,
// 0 to 255. Anything else is refused rather than cut to eight bits, so a mistyped 256
// never turns into the broadcast address 0.
std::optional<uint8_t> ParseSlaveId(std::string_view text);

}  // namespace ranvex::protocol::modbus
