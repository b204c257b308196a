#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error/error.h"

// The plain records that the layers of the BACnet stack hand each other. None
// carries a lock; a record crosses threads only by being handed over whole.
namespace ranvex::internal::bacnet::null {
struct Null {
    bool operator==(const Null&) const = default;
};
}  // namespace ranvex::internal::bacnet::null

namespace ranvex::internal::bacnet::bacerr {
using ErrorClass = std::uint16_t;
using ErrorCode = std::uint32_t;
}  // namespace ranvex::internal::bacnet::bacerr

namespace ranvex::internal::bacnet::ndpu {
using NetworkMessageType = std::uint8_t;
inline constexpr NetworkMessageType WhoIsRouterToNetwork = 0x00;
inline constexpr NetworkMessageType IamRouterToNetwork = 0x01;
inline constexpr NetworkMessageType WhatIsNetworkNumber = 0x12;
inline constexpr NetworkMessageType NetworkIs = 0x13;
}  // namespace ranvex::internal::bacnet::ndpu

namespace ranvex::internal::bacnet::btypes {

using Octets = std::vector<std::uint8_t>;
using null::Null;

using ObjectType = std::uint16_t;      // 10 bits on the wire
using ObjectInstance = std::uint32_t;  // 22 bits on the wire
using PropertyType = std::uint32_t;
// Kept apart from a plain unsigned number, so that a value read or written as an
// enumeration never turns into a count and back.
enum class Enumerated : std::uint32_t {};
using NPDUPriority = std::uint8_t;
using ServiceConfirmed = std::uint8_t;
using ServiceUnconfirmed = std::uint8_t;
using PDUType = std::uint8_t;
using BacFunc = std::uint8_t;
using DayOfWeek = int;

inline constexpr ObjectInstance kMaxInstance = 0x3FFFFF;
inline constexpr std::uint32_t kArrayAll = 0xFFFFFFFF;
inline constexpr ObjectType kDeviceType = 8;
inline constexpr PropertyType kPresentValue = 85;

// The IPv4 endpoint of a six-octet BACnet/IP link address.
struct UDPEndpoint {
    std::array<std::uint8_t, 4> ip{};
    std::uint16_t port = 0;
    bool operator==(const UDPEndpoint&) const = default;
};

struct Address {
    std::uint16_t Net = 0;     // 0 local network, 0xFFFF global broadcast
    std::uint8_t Len = 0;      // written as DLEN/SLEN
    std::uint8_t MacLen = 0;   // 0 stands for a local broadcast
    Octets Mac;                // BACnet/IP: four address octets, then the port, high octet first
    Octets Adr;                // station address behind a router

    bool IsBroadcast() const { return Net == 0xFFFF || MacLen == 0; }
    bool IsSubBroadcast() const { return Net != 0 && Len == 0; }
    bool IsUnicast() const { return MacLen == 6; }
    void SetBroadcast(bool b) { MacLen = b ? 0 : static_cast<std::uint8_t>(Mac.size()); }
    void SetLength() {
        if (!Adr.empty()) Len = 1;
    }
    Result<UDPEndpoint> UDPAddr() const;

    bool operator==(const Address&) const = default;
};

struct NPDU {
    std::uint8_t Version = 0;
    std::optional<Address> Destination;
    std::optional<Address> Source;
    std::uint16_t VendorId = 0;
    bool IsNetworkLayerMessage = false;
    ndpu::NetworkMessageType NetworkLayerMessageType = 0;
    bool ExpectingReply = false;
    NPDUPriority Priority = 0;
    std::uint8_t HopCount = 0;
};

struct ObjectID {
    ObjectType Type = 0;
    ObjectInstance Instance = 0;
    auto operator<=>(const ObjectID&) const = default;
};

// At most 15 octets. Bit n is bit (n mod 8) of octet n div 8, counted from the
// least significant bit; the wire order is reversed by the codec.
struct BitString {
    static constexpr std::size_t kMaxBytes = 15;
    static constexpr std::size_t kMaxBits = kMaxBytes * 8;

    std::uint8_t BitUsed = 0;
    Octets Value;

    std::uint8_t GetBitUsed() const { return BitUsed; }
    std::uint8_t BytesUsed() const { return BitUsed == 0 ? 0 : static_cast<std::uint8_t>((BitUsed - 1) / 8 + 1); }
    std::uint8_t BitsCapacity() const { return static_cast<std::uint8_t>(8 * Value.size()); }
    bool Bit(std::size_t n) const;
    void SetBit(std::size_t n, bool on);
    std::uint8_t Byte(std::size_t i) const { return i < kMaxBytes && i < Value.size() ? Value[i] : 0; }
    bool SetByte(std::size_t i, std::uint8_t b);
    bool SetBitsUsed(std::uint8_t bytes, std::uint8_t spare) {
        BitUsed = static_cast<std::uint8_t>(8 * bytes - spare);
        return true;
    }
    std::vector<bool> GetValue() const;

    bool operator==(const BitString&) const = default;
};
std::shared_ptr<BitString> NewBitString(std::size_t bytes);

struct Date {
    int Year = 0;
    int Month = 0;
    int Day = 0;
    bool EvenMonth = false;
    bool OddMonth = false;
    bool EvenDay = false;
    bool OddDay = false;
    bool LastDayOfMonth = false;
    btypes::DayOfWeek DayOfWeek = 0;
    bool operator==(const Date&) const = default;
};

struct Time {
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;
    bool operator==(const Time&) const = default;
};

struct DataTime : Date, Time {
    bool operator==(const DataTime&) const = default;
};

struct Value;
using ValueList = std::vector<Value>;

// One property value. Each wire kind has its own alternative: text is never
// octets, an enumeration is never an unsigned count.
using ValueKinds = std::variant<Null, bool, std::uint32_t, std::int32_t, float, double, std::string, Octets,
                                std::shared_ptr<BitString>, Enumerated, Date, Time, std::shared_ptr<DataTime>,
                                ObjectID, ValueList>;
struct Value : ValueKinds {
    using ValueKinds::ValueKinds;
    Value() = default;
    Value(const char* s) : ValueKinds(std::string(s)) {}

    template <class T>
    const T* As() const {
        return std::get_if<T>(static_cast<const ValueKinds*>(this));
    }
    template <class T>
    bool Is() const {
        return std::holds_alternative<T>(static_cast<const ValueKinds&>(*this));
    }
};

// An access error that a ReadPropertyMultiple answer gave for one property in
// place of its value.
struct PropertyAccessError {
    std::uint32_t Class = 0;
    std::uint32_t Code = 0;
    bool operator==(const PropertyAccessError&) const = default;
};

struct Property {
    PropertyType Type = 0;
    std::uint32_t ArrayIndex = kArrayAll;  // kArrayAll: the whole value, no index on the wire
    Value Data;
    NPDUPriority Priority = 0;             // 1..16; 0 sends none
    std::optional<PropertyAccessError> AccessError;
};

struct Object {
    std::string Name;
    std::string Description;
    ObjectID ID;
    std::vector<Property> Properties;
};

using ObjectMap = std::map<ObjectType, std::map<ObjectInstance, Object>>;
std::size_t Len(const ObjectMap& m);

struct Device {
    ObjectID ID;
    int DeviceID = 0;
    std::string Ip;
    int Port = 0;
    int NetworkNumber = 0;
    int MacMSTP = 0;
    std::uint32_t MaxApdu = 0;
    Enumerated Segmentation{};
    std::uint32_t Vendor = 0;
    Address Addr;
    ObjectMap Objects;
    bool SupportsRPM = false;
    bool SupportsWPM = false;
    std::string DeviceName;
    std::string VendorName;

    Result<> CheckADPU() const;
    std::vector<btypes::Object> ObjectSlice() const;
};

struct IAm {
    ObjectID ID;
    std::uint32_t MaxApdu = 0;
    Enumerated Segmentation{};
    std::uint32_t Vendor = 0;
    Address Addr;
};

struct PropertyData {
    std::uint16_t InvokeID = 0;
    btypes::Object Object;
    std::uint8_t ErrorClass = 0;
    std::uint8_t ErrorCode = 0;
};

struct MultiplePropertyData {
    std::vector<btypes::Object> Objects;
    std::uint8_t ErrorClass = 0;
    std::uint8_t ErrorCode = 0;
};

}  // namespace ranvex::internal::bacnet::btypes
