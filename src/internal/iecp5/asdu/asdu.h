#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "internal/iecp5/asdu/identifier.h"
#include "internal/iecp5/asdu/params.h"

namespace ranvex::internal::iecp5::asdu {

class Connect;

inline constexpr std::size_t ASDUSizeMax = 249;

// Raised by the decode primitives on missing octets or a type that does not fit
// the decoder; whoever handles one data unit catches it.
class DecodeFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A time value; the epoch stands for a missing or invalid time tag.
using Time = std::chrono::system_clock::time_point;
inline bool IsZero(Time t) { return t == Time{}; }

struct BinaryCounterReading {
    std::int32_t CounterReading = 0;
    std::uint8_t SeqNumber = 0;  // 0 to 31
    bool HasCarry = false;
    bool IsAdjusted = false;
    bool IsInvalid = false;
};
using StatusAndStatusChangeDetection = std::uint32_t;
using Normalize = std::int16_t;

// One data unit: the identifier and the information-object octets, in a fixed
// buffer of the largest size a frame carries. Appends write behind the room for
// the identifier; decodes consume from the front. Used by one thread at a time.
class ASDU : public Identifier {
public:
    explicit ASDU(const struct Params& params, const Identifier& id = {});

    const struct Params& Params() const { return *params_; }

    ASDU Clone() const;
    Result<void> SetVariableNumber(int n);
    ASDU Reply(std::uint8_t cause, std::uint16_t addr);
    // A copy with the cause replaced, handed to the link.
    Result<void> SendReplyMirror(Connect& c, std::uint8_t cause) const;

    // The identifier followed by the objects, a view of this unit's buffer: valid
    // until the unit changes or goes.
    Result<std::span<const std::uint8_t>> MarshalBinary();
    Result<void> UnmarshalBinary(std::span<const std::uint8_t> data);

    // Remaining object octets.
    std::span<const std::uint8_t> InfoObj() const { return {data() + begin_, end_ - begin_}; }

    // Append primitives; an append past the buffer marks the unit, whose
    // MarshalBinary then fails.
    ASDU& AppendBytes(std::span<const std::uint8_t> b);
    ASDU& AppendBytes(std::initializer_list<std::uint8_t> b) { return AppendBytes(std::span(b.begin(), b.size())); }
    ASDU& AppendUint16(std::uint16_t v);
    Result<void> AppendInfoObjAddr(InfoObjAddr addr);
    ASDU& AppendNormalize(Normalize v) { return AppendUint16(static_cast<std::uint16_t>(v)); }
    ASDU& AppendScaled(std::int16_t v) { return AppendUint16(static_cast<std::uint16_t>(v)); }
    ASDU& AppendFloat32(float f);
    ASDU& AppendBinaryCounterReading(const BinaryCounterReading& v);
    ASDU& AppendBitsString32(std::uint32_t v);
    ASDU& AppendStatusAndStatusChangeDetection(StatusAndStatusChangeDetection v) { return AppendBitsString32(v); }
    ASDU& AppendCP16Time2a(std::uint16_t msec) { return AppendUint16(msec); }
    ASDU& AppendCP24Time2a(Time t, std::optional<TimeZone> zone);
    ASDU& AppendCP56Time2a(Time t, std::optional<TimeZone> zone);

    // Decode primitives; they raise DecodeFailure on missing octets.
    std::uint8_t DecodeByte();
    std::uint8_t PeekByte() const;
    std::uint16_t DecodeUint16();
    InfoObjAddr DecodeInfoObjAddr();
    Normalize DecodeNormalize() { return static_cast<Normalize>(DecodeUint16()); }
    std::int16_t DecodeScaled() { return static_cast<std::int16_t>(DecodeUint16()); }
    float DecodeFloat32();
    BinaryCounterReading DecodeBinaryCounterReading();
    std::uint32_t DecodeBitsString32();
    StatusAndStatusChangeDetection DecodeStatusAndStatusChangeDetection() { return DecodeBitsString32(); }
    std::uint16_t DecodeCP16Time2a() { return DecodeUint16(); }
    Time DecodeCP24Time2a();
    Time DecodeCP56Time2a();

private:
    std::uint8_t* data() { return long_ ? long_->data() : bootstrap_.data(); }
    const std::uint8_t* data() const { return long_ ? long_->data() : bootstrap_.data(); }
    std::span<const std::uint8_t> take(std::size_t n);

    const struct Params* params_;
    std::array<std::uint8_t, ASDUSizeMax> bootstrap_{};
    std::unique_ptr<std::vector<std::uint8_t>> long_;  // a received unit longer than the buffer
    std::size_t begin_;  // cursor of the object octets
    std::size_t end_;
    bool overflow_ = false;
};

using ASDUPtr = std::unique_ptr<ASDU>;
ASDU NewASDU(const Params& params, const Identifier& id);
ASDU NewEmptyASDU(const Params& params);

// The link a data unit goes out on.
class Connect {
public:
    virtual ~Connect() = default;
    virtual const struct Params& Params() const = 0;
    virtual Result<void> Send(ASDU& a) = 0;
    // The remote end of the current connection, as host:port; empty when none.
    virtual std::string UnderlyingConn() const = 0;
};

// Time tags.
std::array<std::uint8_t, 2> CP16Time2a(std::uint16_t msec);
std::uint16_t ParseCP16Time2a(std::span<const std::uint8_t> b);
std::array<std::uint8_t, 7> CP56Time2a(Time t, std::optional<TimeZone> zone);
Time ParseCP56Time2a(std::span<const std::uint8_t> b, std::optional<TimeZone> zone);
std::array<std::uint8_t, 3> CP24Time2a(Time t, std::optional<TimeZone> zone);
Time ParseCP24Time2a(std::span<const std::uint8_t> b, std::optional<TimeZone> zone);

}  // namespace ranvex::internal::iecp5::asdu
