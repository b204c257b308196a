#pragma once

#include <optional>
#include <string_view>

namespace ranvex::platform::snmp {

enum class AuthProtocol { None, Md5, Sha, Sha224, Sha256, Sha384, Sha512 };
// Aes192/Aes256 extend a short key by the Blumenthal method, Aes192C/Aes256C by
// the Reeder method.
enum class PrivProtocol { None, Des, Aes, Aes192, Aes256, Aes192C, Aes256C };

// Exact, case-sensitive names: "NoAuth", "MD5", "SHA", "SHA-224", "SHA-256",
// "SHA-384", "SHA-512". Any other text, the empty one included, is none.
std::optional<AuthProtocol> AuthProtocolByName(std::string_view name);
// "NoPriv", "DES", "AES", "AES192", "AES256", "AES192C", "AES256C".
std::optional<PrivProtocol> PrivProtocolByName(std::string_view name);

}  // namespace ranvex::platform::snmp
