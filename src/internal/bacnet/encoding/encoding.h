#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bacnet/btypes/btypes.h"
#include "platform/error/error.h"

// Octets of a BACnet/IP datagram to records and back. Every multi-octet number
// is big-endian. Encoder and Decoder keep the first error they meet and skip
// every later step, so a caller checks the error once at the end.
namespace ranvex::internal::bacnet::encoding {

using btypes::Octets;

// Tag class / form tests on the first octet of a tag.
using tagMeta = std::uint8_t;
inline bool isContextSpecific(tagMeta m) { return m & 0x08; }
inline bool isOpening(tagMeta m) { return (m & 0x06) == 0x06; }  // holds for a closing tag too
inline bool isClosing(tagMeta m) { return (m & 0x07) == 0x07; }
inline bool isExtendedTagNumber(tagMeta m) { return (m & 0xF0) == 0xF0; }
inline bool isExtendedValue(tagMeta m) { return (m & 0x07) == 0x05; }

// "Tag should be a %s tag"
platform::Error ErrorWrongTagType(std::string_view type);
// "Incorrect tag %d, expected %d."
platform::Error ErrorIncorrectTag(std::uint8_t expected, std::uint8_t given);

inline constexpr std::uint8_t kTagNull = 0, kTagBoolean = 1, kTagUnsigned = 2, kTagSigned = 3, kTagReal = 4,
                              kTagDouble = 5, kTagOctetString = 6, kTagCharacterString = 7, kTagBitString = 8,
                              kTagEnumerated = 9, kTagDate = 10, kTagTime = 11, kTagObjectID = 12;

inline constexpr btypes::PDUType kConfirmedRequest = 0x00, kUnconfirmedRequest = 0x10, kSimpleAck = 0x20,
                                 kComplexAck = 0x30, kSegmentAck = 0x40, kErrorPDU = 0x50, kRejectPDU = 0x60,
                                 kAbortPDU = 0x70;
inline constexpr btypes::ServiceConfirmed kReadProperty = 12, kReadPropertyMultiple = 14, kWriteProperty = 15,
                                          kWritePropertyMultiple = 16;
inline constexpr btypes::ServiceUnconfirmed kIAm = 0, kWhoIs = 8;
inline constexpr btypes::BacFunc kForwardedNPDU = 0x04, kUnicastNPDU = 0x0A, kBroadcastNPDU = 0x0B;
inline constexpr std::uint8_t kBVLCTypeIP = 0x81;
inline constexpr std::uint32_t kMaxApdu = 1476;

struct BVLC {
    std::uint8_t Type = kBVLCTypeIP;
    btypes::BacFunc Function = 0;
    std::uint16_t Length = 0;  // the whole datagram, header included
    Octets Data;
};

struct APDUError {
    bacerr::ErrorClass Class = 0;
    bacerr::ErrorCode Code = 0;
};

struct APDU {
    btypes::PDUType DataType = 0;
    bool SegmentedMessage = false;
    bool MoreFollows = false;
    bool SegmentedResponseAccepted = false;
    std::uint32_t MaxSegs = 0;
    std::uint32_t MaxApdu = 0;
    std::uint8_t InvokeId = 0;
    std::uint8_t Sequence = 0;
    std::uint8_t WindowNumber = 0;
    btypes::ServiceConfirmed Service = 0;
    btypes::ServiceUnconfirmed UnconfirmedService = 0;
    APDUError Error;
    Octets RawData;
};

std::uint8_t encodeMaxSegsMaxApdu(std::uint32_t maxSegs, std::uint32_t maxApdu);
std::uint32_t decodeMaxSegs(std::uint8_t octet);
std::uint32_t decodeMaxApdu(std::uint8_t octet);

// The application tag with which a context-tagged element of the given
// property is read.
std::uint8_t tagTypeInContext(btypes::PropertyType property, std::uint8_t contextTag);

class Encoder {
public:
    Encoder() = default;

    const Octets& Bytes() const { return buff_; }
    void Reserve(std::size_t n) { buff_.reserve(n); }
    const std::optional<platform::Error>& Error() const { return err_; }

    // Tags and integers.
    void tag(std::uint8_t number, bool context, std::uint32_t length, bool opening = false, bool closing = false);
    void openingTag(std::uint8_t number) { tagNum(0x0E, number); }
    void closingTag(std::uint8_t number) { tagNum(0x0F, number); }
    void tagNum(std::uint8_t low, std::uint8_t number);
    void unsignedValue(std::uint32_t v);
    static int valueLength(std::uint32_t v);
    void contextUnsigned(std::uint8_t number, std::uint32_t v);
    void objectId(btypes::ObjectType type, btypes::ObjectInstance instance);
    void contextObjectID(std::uint8_t number, btypes::ObjectType type, btypes::ObjectInstance instance);

    // Application values.
    Result<> AppData(const btypes::Value& v, bool enumerated = false);
    void stringValue(std::string_view s);

    // Headers.
    Result<> BVLC(const encoding::BVLC& b);
    void NPDU(const btypes::NPDU& n);
    Result<> APDU(const encoding::APDU& a);

    // Service requests.
    Result<> ReadProperty(std::uint8_t invokeId, const btypes::PropertyData& data);
    Result<> WriteProperty(std::uint8_t invokeId, const btypes::PropertyData& data);
    Result<> ReadMultipleProperty(std::uint8_t invokeId, const btypes::MultiplePropertyData& data);
    Result<> WriteMultiProperty(std::uint8_t invokeId, const btypes::MultiplePropertyData& data);
    Result<> WhoIs(std::int32_t low, std::int32_t high);
    Result<> IAm(const btypes::IAm& iam);

    void write8(std::uint8_t b);
    void write16(std::uint16_t v);
    void write32(std::uint32_t v);
    void writeBytes(std::span<const std::uint8_t> b);

private:
    Result<int> readPropertyHeader(int tagPos, const btypes::PropertyData& data);
    void objects(const std::vector<btypes::Object>& objs, bool withValues);
    void properties(btypes::ObjectType type, const std::vector<btypes::Property>& props, bool withValues);
    Result<> result() const;

    Octets buff_;
    std::optional<platform::Error> err_;
};

class Decoder {
public:
    // The decoder reads the octets in place; they must outlive it.
    explicit Decoder(std::span<const std::uint8_t> data) : data_(data) {}
    explicit Decoder(Octets&&) = delete;

    // The octets not yet read.
    std::span<const std::uint8_t> Bytes() const { return data_.subspan(pos_); }
    const std::optional<platform::Error>& Error() const { return err_; }
    std::size_t len() const { return data_.size() - pos_; }
    void UnreadByte();

    // Tags and integers.
    struct Tag {
        std::uint8_t number = 0;
        tagMeta meta = 0;
        std::uint32_t length = 0;
    };
    Tag tagNumber();
    std::uint32_t value(tagMeta meta);
    Tag tagNumberAndValue();
    std::uint32_t unsignedValue(std::uint32_t length);
    std::int32_t signedValue(std::uint32_t length);
    btypes::ObjectID objectId();

    // Application values. `context` marks a context-tagged element, whose
    // Boolean carries a content octet.
    Result<btypes::Value> AppDataOfTag(std::uint8_t tag, std::uint32_t length, bool context = false);
    Result<btypes::Value> AppData();
    std::shared_ptr<btypes::BitString> bitString(std::uint32_t length);
    Result<std::string> stringValue(std::uint32_t length);
    Octets octetstring(std::uint32_t length);
    btypes::Date date(std::uint32_t length);
    btypes::Time time(std::uint32_t length);

    // Headers.
    Result<> BVLC(encoding::BVLC& b);
    Result<std::vector<btypes::Address>> NPDU(btypes::NPDU& n);
    void Address(btypes::Address& a);
    Result<> APDU(encoding::APDU& a);

    // Service bodies.
    Result<> ReadProperty(btypes::PropertyData& data);
    Result<> WhoIs(std::int32_t& low, std::int32_t& high);
    Result<> IAm(btypes::IAm& iam);
    // Access errors end the decoding, unless keepAccessErrors: then each becomes
    // the AccessError of its property and the decoding goes on.
    Result<> ReadMultiplePropertyAck(btypes::MultiplePropertyData& data, bool keepAccessErrors = false);

    std::uint8_t read8();
    std::uint16_t read16();
    std::uint32_t read32();
    std::uint64_t read64();
    // Exactly n octets or an error; nothing is allocated for n beyond what is left.
    Octets readBytes(std::uint32_t n);
    // Up to n octets; "EOF" only when n > 0 and nothing is left.
    std::size_t readUpTo(std::uint32_t n, std::uint8_t* out, std::size_t outSize);
    void Skip(std::uint32_t n);

private:
    Result<> apduError(encoding::APDU& a);
    Result<> objectsWithData(btypes::MultiplePropertyData& data, bool keepAccessErrors);
    Result<btypes::Value> propertyValue(btypes::PropertyType property);
    Result<btypes::Value> element(std::uint8_t tag, std::uint32_t length, bool context);
    std::shared_ptr<btypes::DataTime> dateTime();
    Result<> bacError(std::uint32_t& cls, std::uint32_t& code);
    bool take(std::size_t n);
    void fail(platform::Error e) {
        if (!err_) err_ = std::move(e);
    }
    Result<> result() const;

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    bool lastRead_ = false;
    std::optional<platform::Error> err_;
};

}  // namespace ranvex::internal::bacnet::encoding
