#pragma once

#include <string>
#include <string_view>

namespace ranvex::internal::bacnet::helpers::validation {

bool ValidIP(std::string_view ip);
// Drops a host prefix: "/32" from an IPv4 text, "/128" from any text.
std::string NormaliseIPAddr(std::string_view ip);
bool ValidCIDR(std::string_view ip, int prefix);
bool ValidPort(long long port);

}  // namespace ranvex::internal::bacnet::helpers::validation
