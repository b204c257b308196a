/*
 * Converts typed values to application-tagged octets and back. Encoder::AppData picks the tag from
 * the kind a Value holds; Decoder::AppData reads a tag and lets AppDataOfTag() pick the kind from
 * its number. The two are not mirror images: an Enumerated is read back as a plain unsigned
 * number, and octet strings, bit strings, dates and times are read but have no branch for writing.
 * The next tag starts right behind the content, so a reader of variable-length content has to
 * account for its whole length.
 */
#include <bit>

#include "internal/bacnet/encoding/encoding.h"
#include "internal/bacnet/btypes/names.h"
#include "platform/text/utf16.h"

namespace ranvex::internal::bacnet::encoding {

namespace {

using namespace btypes;

// Picks the shortest two's complement form that keeps the sign: 127 fits one octet, but 128 needs
// two because 0x80 alone would read back as -128.
int signedLength(std::int32_t v) {
    if (v >= -128 && v <= 127) return 1;
    if (v >= -32768 && v <= 32767) return 2;
    if (v >= -8388608 && v <= 8388607) return 3;
    return 4;
}

std::uint8_t byteReverseBits(std::uint8_t b) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | ((b >> i) & 1) << (7 - i));
    return r;
}

}  // namespace

Result<> Encoder::AppData(const Value& v, bool enumerated) {
    if (err_) return Fail(*err_);
    // Null is handled before the enumerated form, so a Null can still be written to the present
    // value of a binary object.
    if (v.Is<Null>()) {
        write8(0x00);
        return {};
    }
    auto writeEnumerated = [this](std::uint32_t u) {
        tag(kTagEnumerated, false, static_cast<std::uint32_t>(valueLength(u)));
        unsignedValue(u);
    };
    if (enumerated) {
        if (auto u = v.As<std::uint32_t>()) {
            writeEnumerated(*u);
        } else if (auto e = v.As<Enumerated>()) {
            writeEnumerated(static_cast<std::uint32_t>(*e));
        } else {
            // The error goes to err_ as well as to the result, since Encoder::properties() does
            // not look at what this method returns.
            err_ = platform::Error(ErrorKind::Invalid, "Enumerated form needs an unsigned value, not " + TypeName(v));
        }
        return result();
    }
    if (auto b = v.As<bool>()) {
        // A boolean has no content octets; the length field of the tag itself holds 1 or 0.
        tag(kTagBoolean, false, *b ? 1 : 0);
    } else if (auto u = v.As<std::uint32_t>()) {
        tag(kTagUnsigned, false, static_cast<std::uint32_t>(valueLength(*u)));
        unsignedValue(*u);
    } else if (auto i = v.As<std::int32_t>()) {
        int n = signedLength(*i);
        tag(kTagSigned, false, static_cast<std::uint32_t>(n));
        auto raw = static_cast<std::uint32_t>(*i);
        // Sends the low n octets, highest first. For -200, n is 2 and raw is 0xFFFFFF38, so 0xFF
        // 0x38 goes out.
        for (int k = n - 1; k >= 0; --k) write8(static_cast<std::uint8_t>(raw >> (8 * k)));
    } else if (auto f = v.As<float>()) {
        tag(kTagReal, false, 4);
        write32(std::bit_cast<std::uint32_t>(*f));
    } else if (auto d = v.As<double>()) {
        tag(kTagDouble, false, 8);
        auto raw = std::bit_cast<std::uint64_t>(*d);
        write32(static_cast<std::uint32_t>(raw >> 32));
        write32(static_cast<std::uint32_t>(raw));
    } else if (auto s = v.As<std::string>()) {
        // The extra octet is the character set that stringValue() writes ahead of the text.
        tag(kTagCharacterString, false, static_cast<std::uint32_t>(s->size() + 1));
        stringValue(*s);
    } else if (auto e = v.As<Enumerated>()) {
        writeEnumerated(static_cast<std::uint32_t>(*e));
    } else if (auto id = v.As<ObjectID>()) {
        tag(kTagObjectID, false, 4);
        objectId(id->Type, id->Instance);
    } else {
        // Kinds without a branch above end here before any octet of theirs is written.
        err_ = platform::Error(ErrorKind::Invalid, "Unknown type " + TypeName(v));
    }
    return result();
}

void Encoder::stringValue(std::string_view s) {
    write8(0);  // UTF-8
    writeBytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

Result<Value> Decoder::AppDataOfTag(std::uint8_t tagNum, std::uint32_t length, bool context) {
    // Kinds that read nothing for this length still step over its octets, so
    // that they are never taken for the next tag.
    auto zeroRead = [&](std::uint32_t n) {
        if (n == 0 || n > 4) Skip(n);
    };
    Value v;
    switch (tagNum) {
        case kTagNull:
            if (length) Skip(length);
            return Value{Null{}};
        case kTagBoolean:
            // A context-tagged boolean has its value in a content octet, while the application
            // form has it in the length field. Mixing them up would leave an octet unread or take
            // one from the next tag.
            if (context) {
                Octets content = readBytes(length);
                v = !content.empty() && content[0] != 0;
            } else {
                v = length > 0;
            }
            break;
        case kTagUnsigned:
            v = unsignedValue(length);
            zeroRead(length);
            break;
        case kTagSigned:
            v = signedValue(length);
            zeroRead(length);
            break;
        case kTagReal: v = std::bit_cast<float>(read32()); break;
        case kTagDouble: v = std::bit_cast<double>(read64()); break;
        case kTagOctetString: v = octetstring(length); break;
        case kTagCharacterString: {
            auto s = stringValue(length);
            if (!s) return Fail(s.error());
            v = std::move(*s);
            break;
        }
        case kTagBitString: v = bitString(length); break;
        case kTagEnumerated:
            v = unsignedValue(length);
            zeroRead(length);
            break;
        case kTagDate: v = date(length); break;
        case kTagTime: v = time(length); break;
        case kTagObjectID: v = objectId(); break;
        default:
            if (err_) return Fail(*err_);
            return Fail(ErrorKind::Protocol, "Unsupported tag: " + std::to_string(tagNum));
    }
    // The reads above return zeros when the data runs out, so err_ has to be checked before v is
    // handed on.
    if (err_) return Fail(*err_);
    return v;
}

Result<Value> Decoder::AppData() {
    Tag t = tagNumberAndValue();
    return AppDataOfTag(t.number, t.length, isContextSpecific(t.meta));
}

std::shared_ptr<BitString> Decoder::bitString(std::uint32_t length) {
    if (length == 0) return nullptr;
    // The first octet counts the unused bits at the end, and the others hold the bits, first bit
    // highest. For 0x05 0xA0 there is one data octet, stored reversed as 0x05, and 8 - 5 = 3 bits
    // are used.
    Octets raw = readBytes(length);
    if (raw.empty()) return nullptr;
    std::size_t n = raw.size() - 1;
    auto b = NewBitString(n);
    // The content has already been read at this point, so the next tag still lines up when the
    // string is too long to store.
    if (n > BitString::kMaxBytes) return b;
    for (std::size_t i = 0; i < n; ++i) b->Value[i] = byteReverseBits(raw[i + 1]);
    int unused = raw[0] & 0x07;
    int used = static_cast<int>(n * 8) - unused;
    // A count octet without data but with unused bits would give a negative number, which becomes
    // 0.
    b->BitUsed = static_cast<std::uint8_t>(used < 0 ? 0 : used);
    return b;
}

Result<std::string> Decoder::stringValue(std::uint32_t length) {
    if (err_) return Fail(*err_);
    if (length == 0) return Fail(ErrorKind::Protocol, "character string without a character set");
    std::uint8_t set = read8();
    if (err_) return Fail(*err_);
    // 0 is UTF-8 and 4 is UTF-16 with the high octet first. A refusal leaves the text unread and
    // err_ unset, so a caller must stop rather than go on to the next tag.
    if (set != 0 && set != 4) return Fail(ErrorKind::Protocol, "unsupported string format " + std::to_string(set));
    // The character set octet is part of the length and has been read already.
    Octets raw = readBytes(length - 1);
    if (err_) return Fail(*err_);
    if (set == 0) return std::string(raw.begin(), raw.end());
    return platform::text::Utf16BeToUtf8(raw);
}

Octets Decoder::octetstring(std::uint32_t length) { return readBytes(length); }

Date Decoder::date(std::uint32_t length) {
    Date d;
    std::uint8_t b[4] = {0, 0, 0, 0};
    std::size_t got = readUpTo(length, b, sizeof b);
    // Shorter content is consumed but yields a default Date. Of longer content the first four
    // octets count and the rest is passed over.
    if (length < 4 || got == 0) return d;
    // The year is sent as an offset from 1900, so 124 means 2024. 255 stands for an unspecified
    // year and is kept as it is.
    d.Year = b[0] == 255 ? 255 : 1900 + b[0];
    d.Month = b[1];
    d.Day = b[2];
    d.DayOfWeek = b[3];
    return d;
}

Time Decoder::time(std::uint32_t length) {
    Time t;
    std::uint8_t b[4] = {0, 0, 0, 0};
    std::size_t got = readUpTo(length, b, sizeof b);
    if (length < 4 || got == 0) return t;
    t.Hour = b[0];
    t.Minute = b[1];
    t.Second = b[2];
    // The last octet counts hundredths of a second, so 50 becomes 500 milliseconds.
    t.Millisecond = b[3] * 10;
    return t;
}

// Finds the application tag that tells how to read a context-tagged item, because a context tag
// does not show the kind of its content. The pair of property and context tag is the key: tag 0
// gives an object identifier for property 53 but an unsigned for 214.
std::uint8_t tagTypeInContext(PropertyType property, std::uint8_t contextTag) {
    struct Row {
        PropertyType property;
        std::uint8_t context;
        std::uint8_t app;
    };
    static constexpr Row rows[] = {
        {2, 0, kTagObjectID},   {2, 1, kTagObjectID},   {2, 2, kTagEnumerated}, {2, 3, kTagUnsigned},
        {2, 5, kTagUnsigned},   {2, 6, kTagUnsigned},   {2, 7, kTagBoolean},    {2, 8, kTagBoolean},
        {38, 1, kTagObjectID},  {38, 3, kTagUnsigned},  {53, 0, kTagObjectID},  {102, 0, kTagObjectID},
        {132, 0, kTagObjectID}, {132, 1, kTagEnumerated}, {132, 2, kTagUnsigned}, {132, 3, kTagObjectID},
        {152, 2, kTagBoolean},  {152, 3, kTagUnsigned}, {152, 4, kTagReal},     {211, 0, kTagObjectID},
        {211, 1, kTagObjectID}, {214, 0, kTagUnsigned}, {214, 1, kTagUnsigned}, {214, 2, kTagReal},
    };
    for (const auto& r : rows) {
        if (r.property == property && r.context == contextTag) return r.app;
    }
    // A pair not listed returns its context tag unchanged, which the caller cannot tell from a
    // match.
    return contextTag;
}

}  // namespace ranvex::internal::bacnet::encoding
