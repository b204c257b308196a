#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/error/error.h"

namespace ranvex::internal::iecp5::asdu {

using OriginAddr = std::uint8_t;
using CommonAddr = std::uint16_t;
using InfoObjAddr = std::uint32_t;

// The zone a time tag is written and read in: UTC shifted by a fixed offset, or
// the machine's local zone.
struct TimeZone {
    bool local = false;
    std::chrono::seconds offset{0};

    static TimeZone UTC() { return {}; }
    static TimeZone Local() { return {true, {}}; }
};

// System parameters of a link: the field sizes every data unit of it uses.
struct Params {
    int CauseSize = 2;       // 1 or 2; with 2 the second octet is the originator address
    OriginAddr OrigAddress = 0;
    int CommonAddrSize = 2;  // 1 or 2
    int InfoObjAddrSize = 3; // 1, 2 or 3
    std::optional<TimeZone> InfoObjTimeZone = TimeZone::UTC();

    Result<void> Valid() const;
    Result<void> ValidCommonAddr(CommonAddr addr) const;
    // What the encoder takes: a common address for the identifier (MarshalBinary) and
    // an object address to append (AppendInfoObjAddr). Wider numbers are checked as
    // they stand, so a configured address is never cut to fit.
    Result<void> EncodableCommonAddr(std::int64_t addr) const;
    Result<void> EncodableInfoObjAddr(std::int64_t addr) const;
    int IdentifierSize() const { return 2 + CauseSize + CommonAddrSize; }
};

// The field sizes of IEC 104 and the narrowest set; both in UTC.
extern const Params WideParams;
extern const Params NarrowParams;

// Error texts of the package.
inline constexpr const char* kErrParam = "asdu: system parameter out of range";
inline constexpr const char* kErrCauseZero = "asdu: cause of transmission 0 is not used";
inline constexpr const char* kErrOriginAddrFit = "asdu: originator address not allowed with cause size 1 system parameter";
inline constexpr const char* kErrCommonAddrZero = "asdu: common address 0 is not used";
inline constexpr const char* kErrCommonAddrFit = "asdu: common address exceeds size system parameter";
inline constexpr const char* kErrInfoObjIndexFit = "asdu: information object index not in [1, 127]";
inline constexpr const char* kErrInfoObjAddrFit = "asdu: information object address exceeds size system parameter";
inline constexpr const char* kErrTypeIDUnknown = "asdu: type identification unknown";
inline constexpr const char* kErrTypeIdNotMatch = "asdu: type identifier doesn't match call or time tag";
inline constexpr const char* kErrCmdCause = "asdu: cause of transmission for command not standard requirement";
inline constexpr const char* kErrLengthOutOfRange = "asdu: asdu filed length large than max 249";
inline constexpr const char* kErrEOF = "EOF";

}  // namespace ranvex::internal::iecp5::asdu
