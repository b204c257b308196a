/*
 * Reads and writes the basic BACnet octets: tags, lengths, integers and object identifiers, high
 * octet first. The Encoder appends to buff_, and the Decoder moves pos_ through data_. Once err_
 * is set, the basic writes add nothing and the basic reads return zero or nothing, so a caller can
 * run several steps and check once with result(). Decoding depends on order: tagNumber() first,
 * then value() with the same meta octet, then the content, because each step starts where the last
 * one stopped.
 */
#include <algorithm>

#include "internal/bacnet/encoding/encoding.h"

namespace ranvex::internal::bacnet::encoding {

platform::Error ErrorWrongTagType(std::string_view type) {
    return platform::Error(ErrorKind::Protocol, "Tag should be a " + std::string(type) + " tag");
}

platform::Error ErrorIncorrectTag(std::uint8_t expected, std::uint8_t given) {
    return platform::Error(ErrorKind::Protocol,
                           "Incorrect tag " + std::to_string(given) + ", expected " + std::to_string(expected) + ".");
}

// ---- Encoder -------------------------------------------------------------

Result<> Encoder::result() const {
    if (err_) return Fail(*err_);
    return {};
}

void Encoder::write8(std::uint8_t b) {
    // After an error the buffer keeps the octets written before it, so its content is a usable
    // message only if result() succeeds.
    if (err_) return;
    buff_.push_back(b);
}

void Encoder::write16(std::uint16_t v) {
    write8(static_cast<std::uint8_t>(v >> 8));
    write8(static_cast<std::uint8_t>(v));
}

void Encoder::write32(std::uint32_t v) {
    write16(static_cast<std::uint16_t>(v >> 16));
    write16(static_cast<std::uint16_t>(v));
}

void Encoder::writeBytes(std::span<const std::uint8_t> b) {
    if (err_) return;
    buff_.insert(buff_.end(), b.begin(), b.end());
}

// Packs tag number, class bit and length into one octet where they fit. Context tag 2 with length
// 1 becomes 0x29; number 20 with length 4 does not fit the upper four bits and becomes 0xFC 0x14.
void Encoder::tag(std::uint8_t number, bool context, std::uint32_t length, bool opening, bool closing) {
    std::uint8_t meta = 0;
    if (context) meta |= 0x08;
    if (opening) meta |= 0x0E;
    if (closing) meta |= 0x0F;
    // In these three bits 5 is not a length but a marker that the length follows in its own
    // octets.
    meta |= length <= 4 ? static_cast<std::uint8_t>(length) : 5;
    if (number <= 14) {
        write8(static_cast<std::uint8_t>(meta | number << 4));
    } else {
        write8(static_cast<std::uint8_t>(meta | 0xF0));
        write8(number);
    }
    if (length <= 4) return;
    // The one-octet form stops at 253 because 254 and 255 announce a two-octet and a four-octet
    // length. A length of 300 is written as 254, 0x01, 0x2C.
    if (length <= 253) {
        write8(static_cast<std::uint8_t>(length));
    } else if (length <= 65535) {
        write8(254);
        write16(static_cast<std::uint16_t>(length));
    } else {
        write8(255);
        write32(length);
    }
}

// The caller supplies the whole lower half of the octet; just the number is placed here, with the
// same extended form above 14 as in tag().
void Encoder::tagNum(std::uint8_t low, std::uint8_t number) {
    if (number <= 14) {
        write8(static_cast<std::uint8_t>(number << 4 | low));
    } else {
        write8(static_cast<std::uint8_t>(0xF0 | low));
        write8(number);
    }
}

// Gives the shortest octet count, and 1 for zero. The length in the tag and the octets from
// unsignedValue() must both come from here, or the reader loses its place. 70000 takes three
// octets: 0x01 0x11 0x70.
int Encoder::valueLength(std::uint32_t v) {
    if (v < 0x100) return 1;
    if (v < 0x10000) return 2;
    if (v < 0x1000000) return 3;
    return 4;
}

void Encoder::unsignedValue(std::uint32_t v) {
    switch (valueLength(v)) {
        case 1: write8(static_cast<std::uint8_t>(v)); break;
        case 2: write16(static_cast<std::uint16_t>(v)); break;
        case 3:
            write8(static_cast<std::uint8_t>(v >> 16));
            write8(static_cast<std::uint8_t>(v >> 8));
            write8(static_cast<std::uint8_t>(v));
            break;
        default: write32(v);
    }
}

void Encoder::contextUnsigned(std::uint8_t number, std::uint32_t v) {
    tag(number, true, static_cast<std::uint32_t>(valueLength(v)));
    unsignedValue(v);
}

void Encoder::objectId(btypes::ObjectType type, btypes::ObjectInstance instance) {
    // The type fills the upper ten bits and the instance the lower 22. Type 8 with instance 1234
    // gives 0x020004D2.
    write32(static_cast<std::uint32_t>(type & 0x3FF) << 22 | (instance & btypes::kMaxInstance));
}

void Encoder::contextObjectID(std::uint8_t number, btypes::ObjectType type, btypes::ObjectInstance instance) {
    tag(number, true, 4);
    objectId(type, instance);
}

// ---- Decoder -------------------------------------------------------------

Result<> Decoder::result() const {
    if (err_) return Fail(*err_);
    return {};
}

// Checks that n octets are there. A short read records the error and takes
// what is left, as a stream reader would.
bool Decoder::take(std::size_t n) {
    if (err_) return false;
    std::size_t left = len();
    // Asking for nothing succeeds even at the end of the data, so empty content is not taken for
    // an EOF.
    if (n == 0) return true;
    if (left == 0) {
        fail(platform::Error(ErrorKind::Protocol, "EOF"));
        lastRead_ = false;
        return false;
    }
    if (left < n) {
        fail(platform::Error(ErrorKind::Protocol, "unexpected EOF"));
        // The remaining octets count as consumed, so len() becomes 0 and loops that test it come
        // to an end.
        pos_ = data_.size();
        lastRead_ = true;
        return false;
    }
    lastRead_ = true;
    return true;
}

void Decoder::UnreadByte() {
    // Steps back one octet after a successful read, whatever its width. Clearing lastRead_ makes a
    // second call in a row do nothing.
    if (lastRead_ && pos_ > 0) {
        --pos_;
        lastRead_ = false;
    }
}

std::uint8_t Decoder::read8() {
    // A zero can be real data or a failed read; err_ tells which.
    if (!take(1)) return 0;
    return data_[pos_++];
}

std::uint16_t Decoder::read16() {
    if (!take(2)) return 0;
    std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return v;
}

std::uint32_t Decoder::read32() {
    if (!take(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | data_[pos_ + i];
    pos_ += 4;
    return v;
}

std::uint64_t Decoder::read64() {
    if (!take(8)) return 0;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | data_[pos_ + i];
    pos_ += 8;
    return v;
}

Octets Decoder::readBytes(std::uint32_t n) {
    if (!take(n)) return {};
    Octets out(data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
}

// Moves past up to n octets but copies at most outSize of them. Unlike take(), it accepts a short
// remainder without an error and returns the number consumed; just an already empty input fails.
std::size_t Decoder::readUpTo(std::uint32_t n, std::uint8_t* out, std::size_t outSize) {
    if (err_ || n == 0) return 0;
    std::size_t left = len();
    if (left == 0) {
        fail(platform::Error(ErrorKind::Protocol, "EOF"));
        return 0;
    }
    std::size_t got = std::min<std::size_t>(n, left);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), std::min(got, outSize), out);
    pos_ += got;
    lastRead_ = true;
    return got;
}

// With an output size of 0 nothing is copied, so the null pointer is not written to.
void Decoder::Skip(std::uint32_t n) { readUpTo(n, nullptr, 0); }

Decoder::Tag Decoder::tagNumber() {
    Tag t;
    t.meta = read8();
    if (isExtendedTagNumber(t.meta)) {
        // An extended number sits in the octet after the meta octet, so it has to be read before
        // value() looks for the length.
        t.number = read8();
    } else {
        t.number = t.meta >> 4;
    }
    return t;
}

// Reverses the length coding of tag(), reading further octets just for the extended forms. It must
// be called once per tag, directly after tagNumber().
std::uint32_t Decoder::value(tagMeta meta) {
    std::uint8_t lvt = meta & 0x07;
    if (lvt == 5) {
        std::uint8_t ext = read8();
        if (ext == 255) return read32();
        if (ext == 254) return read16();
        return ext;
    }
    // 6 and 7 mark opening and closing tags, which have no length of their own.
    if (lvt == 6 || lvt == 7) return 0;
    return lvt;
}

Decoder::Tag Decoder::tagNumberAndValue() {
    Tag t = tagNumber();
    t.length = value(t.meta);
    return t;
}

std::uint32_t Decoder::unsignedValue(std::uint32_t length) {
    switch (length) {
        case 1: return read8();
        case 2: return read16();
        case 3: {
            if (!take(3)) return 0;
            std::uint32_t v = static_cast<std::uint32_t>(data_[pos_] << 16 | data_[pos_ + 1] << 8 | data_[pos_ + 2]);
            pos_ += 3;
            return v;
        }
        case 4: return read32();
        // Other lengths consume nothing, so the caller has to step over the content itself, as
        // AppDataOfTag() does.
        default: return 0;
    }
}

std::int32_t Decoder::signedValue(std::uint32_t length) {
    switch (length) {
        case 1: return static_cast<std::int8_t>(read8());
        case 2: return static_cast<std::int16_t>(read16());
        case 3: {
            std::uint32_t v = unsignedValue(3);
            // Copies the sign bit of a three-octet number into the top octet: 0xFFFFFE becomes
            // 0xFFFFFFFE, which is -2.
            if (v & 0x800000) v |= 0xFF000000;
            return static_cast<std::int32_t>(v);
        }
        case 4: return static_cast<std::int32_t>(read32());
        default: return 0;
    }
}

btypes::ObjectID Decoder::objectId() {
    std::uint32_t v = read32();
    return {static_cast<btypes::ObjectType>(v >> 22), v & btypes::kMaxInstance};
}

}  // namespace ranvex::internal::bacnet::encoding
