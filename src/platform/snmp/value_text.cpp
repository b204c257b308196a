/*
 * Converts SNMP values to text and back, switching on the BER tag to pick the member of Value that
 * holds the content. ValueText does not fail: octets are repaired into valid UTF-8 and types it
 * has no form for share one placeholder. ValueFromText is strict: the number readers must consume
 * the whole text and stay in the type's range, or the caller gets an Invalid error that quotes the
 * text. TypeFromDataType turns a stored number into the tag that selects a branch.
 */
#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <limits>

#include "platform/snmp/value.h"
#include "platform/text/number.h"

namespace ranvex::platform::snmp {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8Sequence(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    // lo and hi bound the second byte only, where UTF-8 has its special cases. E0 80 80 fails
    // because 80 is below A0 (an overlong form), ED A0 80 because A0 is above 9F (a surrogate),
    // and F4 90 80 80 because 90 is above 8F (past U+10FFFF). Later bytes need just 80 to BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 == 0xE0) len = 3, lo = 0xA0;
    else if (b0 >= 0xE1 && b0 <= 0xEC) len = 3;
    else if (b0 == 0xED) len = 3, hi = 0x9F;
    else if (b0 >= 0xEE && b0 <= 0xEF) len = 3;
    else if (b0 == 0xF0) len = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) len = 4;
    else if (b0 == 0xF4) len = 4, hi = 0x8F;
    else return 0;
    // A sequence cut off by the end of the text is ill-formed, and this test also keeps the loop
    // below within s.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    }
    return len;
}

std::string ipText(const std::string& octets) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (octets.size() == 4 && inet_ntop(AF_INET, octets.data(), buf, sizeof buf)) return buf;
    if (octets.size() == 16 && inet_ntop(AF_INET6, octets.data(), buf, sizeof buf)) return buf;
    // Any other length: the octets dotted, as the address would be.
    std::string out;
    for (std::size_t i = 0; i < octets.size(); ++i) {
        if (i) out += '.';
        out += std::to_string(static_cast<unsigned char>(octets[i]));
    }
    return out;
}

std::string bracketedOctets(const std::string& octets) {
    std::string out = "[";
    for (std::size_t i = 0; i < octets.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(static_cast<unsigned char>(octets[i]));
    }
    return out + "]";
}

// from_chars takes no leading plus, so one is removed first. Comparing end with the end of the
// text refuses trailing characters, as in "12a". out may be changed even when the result is false,
// so callers drop it then.
bool readSigned(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty() && out >= min && out <= max;
}

// 5000000000 parses well into 64 bits and is then refused by a 32-bit max; for a 64-bit max,
// from_chars itself reports the overflow.
bool readUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& out) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && out <= max;
}

}  // namespace

std::string ValidUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = utf8Sequence(bytes, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a valid character right after a bad byte survives: C3
            // 28 becomes U+FFFD followed by "(". A cut-off E2 82 gives two replacements, one for
            // each byte.
            ++i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

std::string ValueText(const Value& value) {
    switch (value.type) {
        case tag::kOctetString: return ValidUtf8(value.octets);
        case tag::kInteger: return std::to_string(value.integer);
        case tag::kUnsigned32:
        case tag::kCounter32:
        case tag::kGauge32:
        case tag::kTimeTicks:
        case tag::kCounter64: return std::to_string(value.number);
        case tag::kObjectId: return FormatOid(value.objectId);
        case tag::kIpAddress: return ipText(value.octets);
        // real is a double, so the value is narrowed first: a float 0.1 is held as
        // 0.10000000149..., and its shortest text as a double would show those extra digits.
        case tag::kOpaqueFloat: return platform::text::ShortestText(static_cast<float>(value.real));
        case tag::kOpaqueDouble: return platform::text::ShortestText(value.real);
        case tag::kOpaque: return bracketedOctets(value.octets);
        default: return "<nil>";
    }
}

Result<Value> ValueFromText(std::uint8_t type, std::string_view text) {
    Value v;
    v.type = type;
    const auto bad = [&](const char* what) {
        return Fail(ErrorKind::Invalid, "cannot read \"" + std::string(text) + "\" as " + what);
    };
    switch (type) {
        case tag::kInteger:
            // The member has 64 bits but an SNMP INTEGER has 32, so 2147483648 is refused here and
            // not cut down later.
            if (!readSigned(text, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
                            v.integer))
                return bad("INTEGER");
            return v;
        case tag::kCounter32:
        case tag::kGauge32:
        case tag::kTimeTicks:
        case tag::kUnsigned32:
            if (!readUnsigned(text, std::numeric_limits<std::uint32_t>::max(), v.number)) return bad("an unsigned 32-bit number");
            return v;
        case tag::kCounter64:
            if (!readUnsigned(text, std::numeric_limits<std::uint64_t>::max(), v.number)) return bad("Counter64");
            return v;
        // The bytes are taken as they are, with no UTF-8 repair, and an empty text gives an empty
        // value.
        case tag::kOctetString:
        case tag::kBitString:
        case tag::kOpaque: v.octets = std::string(text); return v;
        // The text is ignored for NULL.
        case tag::kNull: return v;
        case tag::kObjectId: {
            auto oid = ParseOid(text);
            if (!oid) return bad("OBJECT IDENTIFIER");
            v.objectId = std::move(*oid);
            return v;
        }
        case tag::kIpAddress: {
            unsigned char addr[4];
            const std::string s(text);
            if (inet_pton(AF_INET, s.c_str(), addr) != 1) return bad("IpAddress");
            v.octets.assign(reinterpret_cast<const char*>(addr), 4);
            return v;
        }
        case tag::kOpaqueFloat:
        case tag::kOpaqueDouble: {
            double d = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
            // The whole text must be used: "2.5e3" gives 2500, while "2.5x" is refused.
            if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return bad("a floating-point number");
            v.real = d;
            return v;
        }
        // Also reached by type 0, which TypeFromDataType returns for numbers it does not know.
        default: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02x", type);
            return Fail(ErrorKind::Invalid, std::string("values of type ") + hex + " cannot be set");
        }
    }
}

std::uint8_t TypeFromDataType(long long dataType) {
    switch (dataType) {
        case 1: case 2: case 3: case 4: case 5: case 6: case 7: return static_cast<std::uint8_t>(dataType);
        case 40: case 41: case 42: case 43: case 44: case 45: case 46: case 47:
        case 78: case 79: case 80: case 81: case 82:
            // Each decimal digit becomes a hexadecimal one: 78 gives 7 * 16 + 8 = 120, which is
            // 0x78. The case list keeps out numbers such as 10 or 48 that match no tag.
            return static_cast<std::uint8_t>((dataType / 10) * 16 + dataType % 10);
        default: return 0;
    }
}

}  // namespace ranvex::platform::snmp
