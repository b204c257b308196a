#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/bacnet/btypes/btypes.h"
#include "platform/error/error.h"

// The six-octet BACnet/IP link address of a configured controller.
namespace ranvex::internal::bacnet::helpers::ipbytes {

// IPv4 address octets, then the port, high octet first. A text that is not an
// IPv4 address (or its IPv4-in-IPv6 form) fails: addressing 0.0.0.0 would send
// the requests nowhere.
Result<btypes::Octets> New(std::string_view ip, std::uint16_t port);

// The four octets of an IPv4 address text (also of its IPv4-in-IPv6 form).
std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view ip);

}  // namespace ranvex::internal::bacnet::helpers::ipbytes
