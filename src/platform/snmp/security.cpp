/*
 * Turns protocol names into enum values by scanning two constant tables, so a new protocol needs a
 * row here besides its enum value.
 */
#include "platform/snmp/security.h"

#include <utility>

namespace ranvex::platform::snmp {

namespace {

constexpr std::pair<std::string_view, AuthProtocol> kAuthNames[] = {
    {"NoAuth", AuthProtocol::None},    {"MD5", AuthProtocol::Md5},         {"SHA", AuthProtocol::Sha},
    {"SHA-224", AuthProtocol::Sha224}, {"SHA-256", AuthProtocol::Sha256}, {"SHA-384", AuthProtocol::Sha384},
    {"SHA-512", AuthProtocol::Sha512},
};

constexpr std::pair<std::string_view, PrivProtocol> kPrivNames[] = {
    {"NoPriv", PrivProtocol::None},     {"DES", PrivProtocol::Des},         {"AES", PrivProtocol::Aes},
    {"AES192", PrivProtocol::Aes192},   {"AES256", PrivProtocol::Aes256},   {"AES192C", PrivProtocol::Aes192C},
    {"AES256C", PrivProtocol::Aes256C},
};

}  // namespace

std::optional<AuthProtocol> AuthProtocolByName(std::string_view name) {
    // The whole text is compared, so "SHA" cannot match the "SHA-256" row and the order of the
    // rows does not matter.
    for (const auto& [text, proto] : kAuthNames)
        if (text == name) return proto;
    // An unknown name gives nullopt, which differs from the None value that "NoAuth" gives.
    return std::nullopt;
}

std::optional<PrivProtocol> PrivProtocolByName(std::string_view name) {
    for (const auto& [text, proto] : kPrivNames)
        if (text == name) return proto;
    return std::nullopt;
}

}  // namespace ranvex::platform::snmp
