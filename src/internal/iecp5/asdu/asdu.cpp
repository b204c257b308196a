/*
 * Holds one application data unit: the identifier as fields, the information objects as octets
 * between begin_ and end_. Append calls extend end_ and MarshalBinary then writes the identifier
 * into the room kept in front; UnmarshalBinary fills the same fields from received octets, after
 * which Decode calls consume the objects from begin_ in the order they were sent. Appending past
 * the buffer is only noted and makes MarshalBinary fail, while decoding past the end throws
 * DecodeFailure. Field widths come from the Params object, and multi-octet values go low octet
 * first.
 */
#include "internal/iecp5/asdu/asdu.h"

#include <bit>
#include <cstring>

namespace ranvex::internal::iecp5::asdu {

const Params WideParams{2, 0, 2, 3, TimeZone::UTC()};
const Params NarrowParams{1, 0, 1, 1, TimeZone::UTC()};

Result<void> Params::Valid() const {
    if ((CauseSize < 1 || CauseSize > 2) || (CommonAddrSize < 1 || CommonAddrSize > 2) ||
        (InfoObjAddrSize < 1 || InfoObjAddrSize > 3) || !InfoObjTimeZone) {
        return Fail(ErrorKind::Invalid, kErrParam);
    }
    return {};
}

Result<void> Params::ValidCommonAddr(CommonAddr addr) const {
    if (addr == 0) return Fail(ErrorKind::Invalid, kErrCommonAddrZero);
    // With one octet, 255 needs 8 bits and passes while 256 needs 9 and fails. EncodableCommonAddr
    // is stricter and refuses 255.
    if (std::bit_width(addr) > CommonAddrSize * 8) return Fail(ErrorKind::Invalid, kErrCommonAddrFit);
    return {};
}

// Takes a wide signed value so that negative or too large addresses are refused instead of being
// cut to 16 bits first.
Result<void> Params::EncodableCommonAddr(std::int64_t addr) const {
    if (addr == 0) return Fail(ErrorKind::Invalid, kErrCommonAddrZero);
    if (addr < 0 || addr > 0xFFFF) return Fail(ErrorKind::Invalid, kErrCommonAddrFit);
    // One octet carries 1 to 254 and the global address 0xFFFF (as 0xFF).
    if (CommonAddrSize == 1) {
        // 254 passes and 65535 passes, but 255 is refused: its octet 0xFF would be read back as
        // the global address.
        if (addr != 0xFFFF && addr >= 255) return Fail(ErrorKind::Invalid, kErrParam);
    } else if (CommonAddrSize != 2) {
        return Fail(ErrorKind::Invalid, kErrParam);
    }
    return {};
}

Result<void> Params::EncodableInfoObjAddr(std::int64_t addr) const {
    // Checked first because the size sets the shift below. Three octets allow 0 to 16777215;
    // unlike a common address, zero is valid here.
    if (InfoObjAddrSize < 1 || InfoObjAddrSize > 3) return Fail(ErrorKind::Invalid, kErrParam);
    if (addr < 0 || addr >= std::int64_t{1} << (8 * InfoObjAddrSize)) return Fail(ErrorKind::Invalid, kErrInfoObjAddrFit);
    return {};
}

// Only the address of params is kept, so the Params object must outlive this unit and those that
// Clone or Reply make from it.
ASDU::ASDU(const struct Params& params, const Identifier& id)
    : Identifier(id), params_(&params) {
    // Objects start behind the space for the identifier, so MarshalBinary can fill it in later
    // without moving them.
    begin_ = end_ = static_cast<std::size_t>(std::max(0, params.IdentifierSize()));
    // Keeps end_ within the buffer; AppendBytes subtracts it from ASDUSizeMax without a sign.
    if (begin_ > ASDUSizeMax) begin_ = end_ = ASDUSizeMax;
}

ASDU NewASDU(const Params& params, const Identifier& id) { return ASDU(params, id); }
ASDU NewEmptyASDU(const Params& params) { return ASDU(params); }

ASDU ASDU::Clone() const {
    ASDU r(*params_, *this);
    r.AppendBytes(InfoObj());
    r.overflow_ = overflow_;
    return r;
}

Result<void> ASDU::SetVariableNumber(int n) {
    // The count has seven bits, so 127 is the highest; a refused value leaves the old one in
    // place.
    if (n < 0 || n >= 128) return Fail(ErrorKind::Invalid, kErrInfoObjIndexFit);
    Variable.Number = static_cast<std::uint8_t>(n);
    return {};
}

ASDU ASDU::Reply(std::uint8_t cause, std::uint16_t addr) {
    // Changes this unit too: the address is set here first and then copied with the identifier.
    // The new cause goes into the copy alone.
    CommonAddr = addr;
    Identifier id = *this;
    id.Coa.Cause = cause;
    ASDU r(*params_, id);
    r.AppendBytes(InfoObj());
    return r;
}

// Leaves this unit as it is, and the answer keeps its common address.
Result<void> ASDU::SendReplyMirror(Connect& c, std::uint8_t cause) const {
    Identifier id = *this;
    id.Coa.Cause = cause;
    ASDU r(*params_, id);
    r.AppendBytes(InfoObj());
    return c.Send(r);
}

// The checks come before the first write to the buffer. The returned span points into this object,
// so it is valid only while the unit lives and is not changed.
Result<std::span<const std::uint8_t>> ASDU::MarshalBinary() {
    const auto& p = *params_;
    if (Coa.Cause == 0) return Fail(ErrorKind::Invalid, kErrCauseZero);
    if (p.CauseSize == 1) {
        // A one-octet cause has no place for the originator address, so a nonzero one is refused
        // instead of being lost.
        if (OrigAddr != 0) return Fail(ErrorKind::Invalid, kErrOriginAddrFit);
    } else if (p.CauseSize != 2) {
        return Fail(ErrorKind::Invalid, kErrParam);
    }
    if (auto r = p.EncodableCommonAddr(CommonAddr); !r) return Fail(r.error());
    // Objects appended past the buffer, or a received unit too long to send again.
    if (overflow_ || long_) return Fail(ErrorKind::Invalid, kErrLengthOutOfRange);
    // Partly decoded objects: move what remains behind the identifier.
    const std::size_t idSize = static_cast<std::size_t>(p.IdentifierSize());
    // With a six-octet identifier, begin_ 10 and end_ 20, the ten remaining octets move to offset
    // 6 and end_ becomes 16. The ranges may overlap, hence memmove.
    if (begin_ != idSize) {
        std::memmove(bootstrap_.data() + idSize, bootstrap_.data() + begin_, end_ - begin_);
        end_ = idSize + (end_ - begin_);
        begin_ = idSize;
    }
    std::uint8_t* b = bootstrap_.data();
    b[0] = Type;
    b[1] = Variable.Value();
    b[2] = Coa.Value();
    std::size_t i = 3;
    if (p.CauseSize == 2) b[i++] = OrigAddr;
    if (p.CommonAddrSize == 1) {
        b[i++] = CommonAddr == 0xFFFF ? 0xFF : static_cast<std::uint8_t>(CommonAddr);
    } else {
        b[i++] = static_cast<std::uint8_t>(CommonAddr);
        b[i++] = static_cast<std::uint8_t>(CommonAddr >> 8);
    }
    return std::span<const std::uint8_t>(b, end_);
}

Result<void> ASDU::UnmarshalBinary(std::span<const std::uint8_t> data) {
    const auto& p = *params_;
    if (p.CauseSize < 1 || p.CauseSize > 2 || p.CommonAddrSize < 1 || p.CommonAddrSize > 2) {
        return Fail(ErrorKind::Invalid, kErrParam);
    }
    const std::size_t idSize = static_cast<std::size_t>(p.IdentifierSize());
    // Guarantees that the fixed reads below, up to data[i + 1], stay inside data.
    if (data.size() < idSize) return Fail(ErrorKind::Protocol, kErrEOF);
    Type = static_cast<TypeID>(data[0]);
    Variable = ParseVariableStruct(data[1]);
    Coa = ParseCauseOfTransmission(data[2]);
    std::size_t i = 3;
    OrigAddr = p.CauseSize == 2 ? data[i++] : 0;
    if (p.CommonAddrSize == 1) {
        // Widens the one-octet global address, so callers test for 0xFFFF whatever the address
        // size; MarshalBinary reverses it.
        CommonAddr = data[i] == 0xFF ? 0xFFFF : data[i];
        ++i;
    } else {
        CommonAddr = static_cast<std::uint16_t>(data[i] | (data[i + 1] << 8));
        i += 2;
    }
    overflow_ = false;
    if (data.size() <= ASDUSizeMax) {
        long_.reset();
        // The identifier octets are not copied: they are in the fields already, and MarshalBinary
        // writes them anew.
        std::memcpy(bootstrap_.data() + idSize, data.data() + idSize, data.size() - idSize);
    } else {
        // A longer unit is kept whole, identifier included, so begin_ and end_ mean the same
        // offsets in either storage. It can be decoded but not appended to or marshalled.
        long_ = std::make_unique<std::vector<std::uint8_t>>(data.begin(), data.end());
    }
    begin_ = idSize;
    end_ = data.size();

    // From here on a failure leaves the new fields and octets in place, so the unit must not be
    // used as if it still held its former contents.
    auto size = GetInfoObjSize(Type);
    if (!size) return Fail(size.error());
    const std::size_t n = Variable.Number;
    const std::size_t ioa = static_cast<std::size_t>(std::max(0, p.InfoObjAddrSize));
    // A sequence has one address followed by its elements; otherwise each object has its own.
    // Three elements of 4 octets with 3-octet addresses take 4 * 3 + 3 = 15 octets as a sequence
    // and 3 * (4 + 3) = 21 otherwise.
    const std::size_t want = Variable.IsSequence ? static_cast<std::size_t>(*size) * n + ioa
                                                 : n * (static_cast<std::size_t>(*size) + ioa);
    if (want == 0) return Fail(ErrorKind::Protocol, kErrInfoObjIndexFit);
    if (end_ - begin_ < want) return Fail(ErrorKind::Protocol, kErrEOF);
    // Octets beyond the announced objects are cut off, so Decode calls cannot run into them.
    end_ = begin_ + want;
    return {};
}

ASDU& ASDU::AppendBytes(std::span<const std::uint8_t> b) {
    // long_ is tested first because end_ may then exceed ASDUSizeMax and the subtraction would
    // wrap. An append that does not fit writes nothing at all, and the flag stays set through
    // later appends, so a chain of calls needs just the one check in MarshalBinary.
    if (long_ || b.size() > ASDUSizeMax - end_) {
        overflow_ = true;
        return *this;
    }
    std::memcpy(bootstrap_.data() + end_, b.data(), b.size());
    end_ += b.size();
    return *this;
}

ASDU& ASDU::AppendUint16(std::uint16_t v) {
    return AppendBytes({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
}

Result<void> ASDU::AppendInfoObjAddr(InfoObjAddr addr) {
    // Refused before anything is appended, so a bad address leaves the objects unchanged.
    if (auto r = params_->EncodableInfoObjAddr(addr); !r) return r;
    const std::uint8_t b[3] = {static_cast<std::uint8_t>(addr), static_cast<std::uint8_t>(addr >> 8),
                               static_cast<std::uint8_t>(addr >> 16)};
    // Three octets are prepared but only the configured number is sent: 0x010203 goes out as 03 02
    // 01 at size 3.
    AppendBytes(std::span(b, static_cast<std::size_t>(params_->InfoObjAddrSize)));
    return {};
}

// Sends the bit pattern, not a converted number: 1.0 is 0x3F800000 and goes out as 00 00 80 3F.
ASDU& ASDU::AppendFloat32(float f) { return AppendBitsString32(std::bit_cast<std::uint32_t>(f)); }

ASDU& ASDU::AppendBinaryCounterReading(const BinaryCounterReading& v) {
    const auto c = static_cast<std::uint32_t>(v.CounterReading);
    // Five bits hold the sequence number, so 33 is sent as 1. Number 5 with carry and invalid set
    // gives 0x05 | 0x20 | 0x80 = 0xA5.
    std::uint8_t last = v.SeqNumber & 0x1F;
    if (v.HasCarry) last |= 0x20;
    if (v.IsAdjusted) last |= 0x40;
    if (v.IsInvalid) last |= 0x80;
    return AppendBytes({static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
                        static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 24), last});
}

ASDU& ASDU::AppendBitsString32(std::uint32_t v) {
    return AppendBytes({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                        static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
}

ASDU& ASDU::AppendCP24Time2a(Time t, std::optional<TimeZone> zone) {
    const auto b = CP24Time2a(t, zone);
    return AppendBytes(b);
}

ASDU& ASDU::AppendCP56Time2a(Time t, std::optional<TimeZone> zone) {
    const auto b = CP56Time2a(t, zone);
    return AppendBytes(b);
}

// The step that the consuming Decode methods share. A failed call throws before begin_ moves; the
// returned span views the stored octets and is to be read before they change.
std::span<const std::uint8_t> ASDU::take(std::size_t n) {
    if (end_ - begin_ < n) throw DecodeFailure("runtime error: index out of range");
    std::span<const std::uint8_t> r(data() + begin_, n);
    begin_ += n;
    return r;
}

std::uint8_t ASDU::DecodeByte() { return take(1)[0]; }

// Leaves begin_ in place, so the next Decode call sees the same octet.
std::uint8_t ASDU::PeekByte() const {
    if (end_ == begin_) throw DecodeFailure("runtime error: index out of range");
    return data()[begin_];
}

std::uint16_t ASDU::DecodeUint16() {
    auto b = take(2);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

InfoObjAddr ASDU::DecodeInfoObjAddr() {
    const int size = params_->InfoObjAddrSize;
    if (size < 1 || size > 3) throw DecodeFailure(kErrParam);
    auto b = take(static_cast<std::size_t>(size));
    InfoObjAddr a = 0;
    // The last octet is the most significant, so the loop runs backwards: 03 02 01 gives 0x010203.
    for (int i = size - 1; i >= 0; --i) a = (a << 8) | b[static_cast<std::size_t>(i)];
    return a;
}

std::uint32_t ASDU::DecodeBitsString32() {
    auto b = take(4);
    // Widened before shifting, since an octet promoted to int would reach the sign bit at a shift
    // of 24.
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

float ASDU::DecodeFloat32() { return std::bit_cast<float>(DecodeBitsString32()); }

BinaryCounterReading ASDU::DecodeBinaryCounterReading() {
    BinaryCounterReading v;
    // The four counter octets must be read before the flag octet, in the order
    // AppendBinaryCounterReading writes them.
    v.CounterReading = static_cast<std::int32_t>(DecodeBitsString32());
    const std::uint8_t last = DecodeByte();
    v.SeqNumber = last & 0x1F;
    v.HasCarry = last & 0x20;
    v.IsAdjusted = last & 0x40;
    v.IsInvalid = last & 0x80;
    return v;
}

// The received octets are read in the time zone of the Params, whereas the Append methods take
// their zone from the caller.
Time ASDU::DecodeCP24Time2a() { return ParseCP24Time2a(take(3), params_->InfoObjTimeZone); }
Time ASDU::DecodeCP56Time2a() { return ParseCP56Time2a(take(7), params_->InfoObjTimeZone); }

}  // namespace ranvex::internal::iecp5::asdu
