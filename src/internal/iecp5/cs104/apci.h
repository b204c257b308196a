#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/error/error.h"

namespace ranvex::internal::iecp5::cs104 {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t startFrame = 0x68;
inline constexpr std::size_t APCICtlFiledSize = 4;
inline constexpr std::size_t APDUSizeMax = 255;
inline constexpr std::size_t APDUFieldSizeMax = APDUSizeMax - 2;  // the length octet's most
inline constexpr std::size_t ASDUSizeMax = APDUFieldSizeMax - APCICtlFiledSize;

// U-format functions.
inline constexpr std::uint8_t uStartDtActive = 0x04;
inline constexpr std::uint8_t uStartDtConfirm = 0x08;
inline constexpr std::uint8_t uStopDtActive = 0x10;
inline constexpr std::uint8_t uStopDtConfirm = 0x20;
inline constexpr std::uint8_t uTestFrActive = 0x40;
inline constexpr std::uint8_t uTestFrConfirm = 0x80;

struct iAPCI {
    std::uint16_t sendSN = 0;
    std::uint16_t rcvSN = 0;
    std::string String() const;
};
struct sAPCI {
    std::uint16_t rcvSN = 0;
    std::string String() const;
};
struct uAPCI {
    std::uint8_t function = 0;
    std::string String() const;
};
using APCI = std::variant<iAPCI, sAPCI, uAPCI>;

Result<Bytes> newIFrame(std::uint16_t sendSN, std::uint16_t rcvSN, std::span<const std::uint8_t> asdu);
Bytes newSFrame(std::uint16_t rcvSN);
Bytes newUFrame(std::uint8_t function);

// The control record and the octets behind the header. The caller guarantees a
// whole frame of at least six octets.
std::pair<APCI, std::span<const std::uint8_t>> parse(std::span<const std::uint8_t> frame);

std::string String(const APCI& apci);

// Cuts frames out of a byte stream as the receive loop reads it: first a pair of
// start octet and length, then exactly the rest of the frame. A pair that is not
// a frame start is dropped whole, so a single stray octet shifts the reading
// until a pair again starts a frame.
class frameReader {
public:
    // Where the next read goes: exactly the octets still missing.
    std::span<std::uint8_t> Space() { return {buf_.data() + have_, target_ - have_}; }
    // Takes n octets read into Space(); true when a whole frame is ready in Frame().
    bool Commit(std::size_t n);
    std::span<const std::uint8_t> Frame() const { return {buf_.data(), target_}; }
    // Starts the next frame after Frame() was taken.
    void Next() { have_ = 0, target_ = 2; }
    bool Empty() const { return have_ == 0; }

private:
    std::array<std::uint8_t, APDUSizeMax> buf_{};
    std::size_t have_ = 0, target_ = 2;
};

}  // namespace ranvex::internal::iecp5::cs104
