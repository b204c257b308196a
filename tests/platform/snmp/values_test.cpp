/*
 * Checks how SNMP values turn into text and back. OIDs are parsed and printed, values are rendered
 * according to their type byte, text is read into typed values, and stored data type numbers and
 * protocol names are looked up. The conversion tests walk a table in a loop, and SCOPED_TRACE
 * names the row that failed. Beyond the small helper that builds a typed value the tests share
 * nothing, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "platform/snmp/oid.h"
#include "platform/snmp/security.h"
#include "platform/snmp/value.h"

namespace ranvex::platform::snmp {
namespace {

TEST(SnmpOid, ParseAndFormat) {
    struct Case {
        std::string_view text;
        bool ok;
        std::string printed;
    };
    // The leading dot is optional on input but printed on output. An arc has to fit 32 bits, so
    // 4294967295 passes and 4294967296 is refused. Empty arcs, a trailing dot and blanks are
    // refused too.
    const Case cases[] = {
        {".1.3.6.1.2.1.1.3.0", true, ".1.3.6.1.2.1.1.3.0"},
        {"1.3.6.1.2.1.1.3.0", true, ".1.3.6.1.2.1.1.3.0"},
        {"1.3.6.4294967295", true, ".1.3.6.4294967295"},
        {"1.3.6.4294967296", false, ""},
        {".", false, ""},
        {"", false, ""},
        {"1..3", false, ""},
        {"1.3.", false, ""},
        {"1.3.x", false, ""},
        {" 1.3", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto oid = ParseOid(c.text);
        // ASSERT ends the whole test on a mismatch, which keeps the next line from dereferencing
        // an empty result.
        ASSERT_EQ(oid.has_value(), c.ok);
        if (c.ok) EXPECT_EQ(FormatOid(*oid), c.printed);
    }
    // Printing and parsing are not inverse here: the empty OID prints as ".", but the table above
    // has "." refused as input.
    EXPECT_EQ(FormatOid({}), ".");
}

Value make(std::uint8_t type) {
    Value v;
    v.type = type;
    return v;
}

TEST(SnmpValueText, ByType) {
    struct Case {
        std::string_view name;
        Value value;
        std::string want;
    };
    // Takes a std::string so that bytes after a NUL survive. Rows holding \x00 therefore pass an
    // explicit length, since a bare literal would be cut at the first NUL.
    auto octets = [](std::uint8_t type, std::string bytes) {
        Value v = make(type);
        v.octets = std::move(bytes);
        return v;
    };
    auto integer = [](std::int64_t n) {
        Value v = make(tag::kInteger);
        v.integer = n;
        return v;
    };
    // The value is 64 bits wide and unsigned, so the Counter64 maximum 18446744073709551615 fits.
    // The signed kInteger goes through its own field above.
    auto number = [](std::uint8_t type, std::uint64_t n) {
        Value v = make(type);
        v.number = n;
        return v;
    };
    // Both float and double land in a double. 0.1f widens to about 0.10000000149, so the "0.1" row
    // passes only if the text is made with the precision of the float type.
    auto real = [](std::uint8_t type, double d) {
        Value v = make(type);
        v.real = d;
        return v;
    };
    Value oid = make(tag::kObjectId);
    oid.objectId = {1, 3, 6, 1, 2, 1};
    // Each invalid byte gets its own U+FFFD: "x\xE6\xB8" ends in two of them, and the binary row
    // grows from 4 to 6 bytes with its NUL kept. The address length picks the notation, 4 octets
    // or 16 (4 + 11 + 1). The doubles pin where exponents start: 123456 and 0.0001 stay plain,
    // 1234567 and 0.00001 do not.
    const Case cases[] = {
        {"octets abc", octets(tag::kOctetString, "abc"), "abc"},
        {"octets utf-8 kept", octets(tag::kOctetString, "\xE6\xB8\xA9\xE5\xBA\xA6"), "温度"},
        {"octets binary replaced", octets(tag::kOctetString, std::string("a\xFF\x00z", 4)),
         std::string("a\xEF\xBF\xBD\x00z", 6)},
        {"octets truncated sequence", octets(tag::kOctetString, "x\xE6\xB8"), "x\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"integer -5", integer(-5), "-5"},
        {"integer min", integer(-2147483648LL), "-2147483648"},
        {"timeticks", number(tag::kTimeTicks, 12345), "12345"},
        {"counter32 high", number(tag::kCounter32, 4000000000u), "4000000000"},
        {"gauge", number(tag::kGauge32, 42), "42"},
        {"unsigned32", number(tag::kUnsigned32, 7), "7"},
        {"counter64 max", number(tag::kCounter64, 18446744073709551615ull), "18446744073709551615"},
        {"oid", oid, ".1.3.6.1.2.1"},
        {"ipv4", octets(tag::kIpAddress, std::string("\x0A\x01\x02\x03", 4)), "10.1.2.3"},
        {"ipv6", octets(tag::kIpAddress, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01"),
         "2001:db8::1"},
        {"float", real(tag::kOpaqueFloat, 1.5f), "1.5"},
        {"float 0.1 single digits", real(tag::kOpaqueFloat, 0.1f), "0.1"},
        {"double exp", real(tag::kOpaqueDouble, 1234567.0), "1.234567e+06"},
        {"double small", real(tag::kOpaqueDouble, 0.00001), "1e-05"},
        {"double plain edge", real(tag::kOpaqueDouble, 123456.0), "123456"},
        {"double 1e-4", real(tag::kOpaqueDouble, 0.0001), "0.0001"},
        {"double negative", real(tag::kOpaqueDouble, -2.25), "-2.25"},
        {"opaque raw", octets(tag::kOpaque, std::string("\x01\x02\xFF", 3)), "[1 2 255]"},
        {"null", make(tag::kNull), "<nil>"},
        {"noSuchObject", make(tag::kNoSuchObject), "<nil>"},
        {"noSuchInstance", make(tag::kNoSuchInstance), "<nil>"},
        {"endOfMibView", make(tag::kEndOfMibView), "<nil>"},
        {"boolean", octets(tag::kBoolean, "\x01"), "<nil>"},
        {"bit string", octets(tag::kBitString, "\x01"), "<nil>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(ValueText(c.value), c.want);
    }
}

TEST(SnmpValueText, SetValuesReadByType) {
    struct Case {
        std::uint8_t type;
        std::string_view text;
        bool ok;
    };
    // The type decides what the text may be. 2147483648 is one past the signed 32-bit range and
    // refused, an empty text is no integer but a valid octet string, and kNull accepts a text it
    // has no use for.
    const Case cases[] = {
        {tag::kInteger, "-5", true},          {tag::kInteger, "2147483648", false}, {tag::kInteger, "5x", false},
        {tag::kInteger, "", false},           {tag::kGauge32, "4294967295", true},  {tag::kGauge32, "-1", false},
        {tag::kCounter64, "18446744073709551615", true},                            {tag::kOctetString, "", true},
        {tag::kObjectId, "1.3.6", true},      {tag::kObjectId, "abc", false},      {tag::kIpAddress, "10.0.0.1", true},
        {tag::kIpAddress, "10.0.0", false},   {tag::kOpaqueDouble, "2.5", true},   {tag::kNull, "ignored", true},
        {tag::kBoolean, "1", false},          {tag::kNsapAddress, "1", false},     {0, "1", false},
    };
    for (const auto& c : cases) {
        // to_string prints the type byte as a number; streamed directly it would show as a
        // character.
        SCOPED_TRACE(std::to_string(c.type) + " " + std::string(c.text));
        EXPECT_EQ(ValueFromText(c.type, c.text).has_value(), c.ok);
    }
    // The table only tells accepted from refused. These two lines look at what was stored: a
    // signed number, and four raw address bytes instead of the dotted text.
    EXPECT_EQ(ValueFromText(tag::kInteger, "-5")->integer, -5);
    EXPECT_EQ(ValueFromText(tag::kIpAddress, "10.1.2.3")->octets, std::string("\x0A\x01\x02\x03", 4));
}

TEST(SnmpValueText, TypeFromStoredDataType) {
    // The decimal digits of the stored number are read as hex digits, so 40 gives 0x40. The row
    // with 64 gives 0 although 64 equals 0x40, which shows that the value itself is not used.
    // Unknown numbers and negative ones give 0 as well.
    const std::pair<long long, std::uint8_t> cases[] = {
        {1, 0x01}, {2, 0x02}, {4, 0x04}, {7, 0x07}, {40, 0x40}, {43, 0x43}, {46, 0x46}, {47, 0x47},
        {78, 0x78}, {79, 0x79}, {82, 0x82}, {0, 0}, {8, 0}, {48, 0}, {64, 0}, {-2, 0},
    };
    for (auto [stored, want] : cases) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(TypeFromDataType(stored), want);
    }
}

TEST(SnmpSecurity, ExactProtocolNamesOnly) {
    for (auto name : {"NoAuth", "MD5", "SHA", "SHA-224", "SHA-256", "SHA-384", "SHA-512"})
        EXPECT_TRUE(AuthProtocolByName(name).has_value()) << name;
    // Aliases the library itself would take are refused.
    for (auto name : {"", "md5", "SHA1", "SHA256", "SHA-1", "noauth", " SHA"})
        EXPECT_FALSE(AuthProtocolByName(name).has_value()) << name;
    // Case, hyphens and blanks all count: "AES" is accepted while "aes" and "AES128" are not.
    for (auto name : {"NoPriv", "DES", "AES", "AES192", "AES256", "AES192C", "AES256C"})
        EXPECT_TRUE(PrivProtocolByName(name).has_value()) << name;
    for (auto name : {"", "AES128", "AES-256", "AES-256-C", "aes", "3DES", "nopriv"})
        EXPECT_FALSE(PrivProtocolByName(name).has_value()) << name;
    // Being accepted does not prove that a name leads to its own protocol, so one name of each
    // kind is compared with its enumerator.
    EXPECT_EQ(*AuthProtocolByName("SHA-256"), AuthProtocol::Sha256);
    EXPECT_EQ(*PrivProtocolByName("AES256C"), PrivProtocol::Aes256C);
}

}  // namespace
}  // namespace ranvex::platform::snmp
