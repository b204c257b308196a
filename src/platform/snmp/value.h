#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/snmp/oid.h"

namespace ranvex::platform::snmp {

// BER tags of the value types.
namespace tag {
inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kNull = 0x05;
inline constexpr std::uint8_t kObjectId = 0x06;
inline constexpr std::uint8_t kObjectDescriptor = 0x07;
inline constexpr std::uint8_t kIpAddress = 0x40;
inline constexpr std::uint8_t kCounter32 = 0x41;
inline constexpr std::uint8_t kGauge32 = 0x42;
inline constexpr std::uint8_t kTimeTicks = 0x43;
inline constexpr std::uint8_t kOpaque = 0x44;
inline constexpr std::uint8_t kNsapAddress = 0x45;
inline constexpr std::uint8_t kCounter64 = 0x46;
inline constexpr std::uint8_t kUnsigned32 = 0x47;
inline constexpr std::uint8_t kOpaqueFloat = 0x78;
inline constexpr std::uint8_t kOpaqueDouble = 0x79;
inline constexpr std::uint8_t kNoSuchObject = 0x80;
inline constexpr std::uint8_t kNoSuchInstance = 0x81;
inline constexpr std::uint8_t kEndOfMibView = 0x82;
}  // namespace tag

// One decoded value; which member holds it depends on the type.
struct Value {
    std::uint8_t type = tag::kNull;
    std::int64_t integer = 0;   // INTEGER
    std::uint64_t number = 0;   // Counter32, Gauge32, TimeTicks, Unsigned32, Counter64
    double real = 0;            // Opaque float, Opaque double
    std::string octets;         // OCTET STRING, IpAddress, Opaque, BIT STRING and other raw contents
    Oid objectId;               // OBJECT IDENTIFIER
};

struct VarBind {
    Oid name;
    Value value;
};

// The value text of a binding: OCTET STRING as its octets (ill-formed UTF-8
// replaced by U+FFFD, so a binary string cannot break a JSON push), numbers in
// decimal, identifiers dotted with a leading ".", addresses in their usual text
// form, Opaque floats in their shortest form, other Opaque contents as
// "[1 2 3]", and "<nil>" for NULL, the exceptions and types not decoded.
std::string ValueText(const Value& value);

// Ill-formed sequences replaced by U+FFFD.
std::string ValidUtf8(std::string_view bytes);

// A value for a SET: the text is read by the type. Types that cannot be set
// (BOOLEAN, ObjectDescriptor, NsapAddress, the exceptions, no type) and texts
// that do not read as the type fail with ErrorKind::Invalid.
Result<Value> ValueFromText(std::uint8_t type, std::string_view text);

// The type named by the decimal digits of a stored data type read as a
// hexadecimal tag (2 -> 0x02, 41 -> 0x41); 0 for any value not in the table.
std::uint8_t TypeFromDataType(long long dataType);

}  // namespace ranvex::platform::snmp
