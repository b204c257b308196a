#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace ranvex::platform::snmp {

// An object identifier as its sub-identifiers.
using Oid = std::vector<std::uint32_t>;

// Reads the dotted decimal form, with or without a leading ".". Every
// sub-identifier must fit 32 bits; at most 128 of them.
Result<Oid> ParseOid(std::string_view text);

// Dotted decimal with a leading "." (".1.3.6.1"); "." for an empty identifier.
std::string FormatOid(const Oid& oid);

}  // namespace ranvex::platform::snmp
