/*
 * Converts object identifiers between dotted decimal text and a vector of 32-bit numbers. Parsing
 * stops at the first fault and quotes the whole input in the error, and formatting writes the
 * leading dot that parsing treats as optional.
 */
#include "platform/snmp/oid.h"

#include <limits>

namespace ranvex::platform::snmp {

namespace {
constexpr std::size_t kMaxSubIds = 128;
}

Result<Oid> ParseOid(std::string_view text) {
    const std::string quoted = "\"" + std::string(text) + "\"";
    std::string_view rest = text;
    if (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    if (rest.empty()) return Fail(ErrorKind::Invalid, "invalid object identifier " + quoted + ": no sub-identifier");
    Oid oid;
    while (true) {
        std::uint64_t value = 0;
        std::size_t digits = 0;
        while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(rest[digits] - '0');
            // Tested after each digit, so value stays far below the 64-bit limit however long the
            // text is: "4294967296" fails on its last digit.
            if (value > std::numeric_limits<std::uint32_t>::max())
                return Fail(ErrorKind::Invalid, "invalid object identifier " + quoted + ": sub-identifier out of range");
            ++digits;
        }
        if (digits == 0) return Fail(ErrorKind::Invalid, "invalid object identifier " + quoted);
        if (oid.size() == kMaxSubIds) return Fail(ErrorKind::Invalid, "invalid object identifier " + quoted + ": too long");
        oid.push_back(static_cast<std::uint32_t>(value));
        rest.remove_prefix(digits);
        if (rest.empty()) return oid;
        // Catches "1.3." and "1.3x"; "1..3" passes here and fails the digit count on the next
        // round.
        if (rest.front() != '.' || rest.size() == 1) return Fail(ErrorKind::Invalid, "invalid object identifier " + quoted);
        rest.remove_prefix(1);
    }
}

std::string FormatOid(const Oid& oid) {
    // ParseOid refuses this text, so an empty identifier does not survive a round trip.
    if (oid.empty()) return ".";
    std::string out;
    out.reserve(oid.size() * 4);
    for (auto sub : oid) {
        out += '.';
        out += std::to_string(sub);
    }
    return out;
}

}  // namespace ranvex::platform::snmp
