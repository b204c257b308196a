#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ranvex::tools {

// Eight characters '0'/'1' per byte, most significant bit first, bytes in order.
std::string BytesToBinaryString(std::span<const uint8_t> bytes);

}  // namespace ranvex::tools
