/*
 * Declares the records that monitor-direction units decode into, and the functions that fill them
 * from an ASDU. A record joins the object's address with its value and, where the type has them,
 * quality and time; small helpers convert between packed octets and fields. The decoders read from
 * the ASDU they are given and advance it, so a unit is decoded once, by the function that fits its
 * type.
 */
#pragma once

#include <vector>

#include "internal/iecp5/asdu/asdu.h"

namespace ranvex::internal::iecp5::asdu {

using QualityDescriptor = std::uint8_t;
using QualityDescriptorProtection = std::uint8_t;
using DoublePoint = std::uint8_t;
// DoublePoint is a plain alias of an octet, so values above 3 can be held; the mask reduces 0x83
// to 3.
inline std::uint8_t Value(DoublePoint d) { return d & 0x03; }

struct StepPosition {
    int Val = 0;  // -64 to 63
    bool HasTransient = false;
    // The mask keeps the two's complement form in seven bits: -1 becomes 0x7F, or 0xFF with the
    // transient flag, which ParseStepPosition turns back into -1.
    std::uint8_t Value() const { return static_cast<std::uint8_t>((Val & 0x7F) | (HasTransient ? 0x80 : 0)); }
};
StepPosition ParseStepPosition(std::uint8_t b);

// Scales by 2 to the 15th, so 16384 gives 0.5 and -32768 gives -1.0.
inline double Float64(Normalize n) { return n / 32768.0; }

// The decoders fill these records by position, so reordering fields needs the same change there.
// The type is written asdu::Time because the member of the same name hides it. An untagged type
// leaves Time at its default.
struct SinglePointInfo { InfoObjAddr Ioa; bool Value; QualityDescriptor Qds; asdu::Time Time; };
struct DoublePointInfo { InfoObjAddr Ioa; DoublePoint Value; QualityDescriptor Qds; asdu::Time Time; };
struct StepPositionInfo { InfoObjAddr Ioa; StepPosition Value; QualityDescriptor Qds; asdu::Time Time; };
struct BitString32Info { InfoObjAddr Ioa; std::uint32_t Value; QualityDescriptor Qds; asdu::Time Time; };
// Qds is 0 for M_ME_ND_1, which has no quality octet, so 0 does not show that one was received.
struct MeasuredValueNormalInfo { InfoObjAddr Ioa; Normalize Value; QualityDescriptor Qds; asdu::Time Time; };
struct MeasuredValueScaledInfo { InfoObjAddr Ioa; std::int16_t Value; QualityDescriptor Qds; asdu::Time Time; };
struct MeasuredValueFloatInfo { InfoObjAddr Ioa; float Value; QualityDescriptor Qds; asdu::Time Time; };
struct BinaryCounterReadingInfo { InfoObjAddr Ioa; BinaryCounterReading Value; asdu::Time Time; };
struct EventOfProtectionEquipmentInfo {
    InfoObjAddr Ioa; std::uint8_t Event; QualityDescriptorProtection Qdp; std::uint16_t Msec; asdu::Time Time;
};
// The initialisers give the all-zero record that the decoder returns for a unit with more than one
// object or with the sequence bit.
struct PackedStartEventsOfProtectionEquipmentInfo {
    InfoObjAddr Ioa{}; std::uint8_t Event{}; QualityDescriptorProtection Qdp{}; std::uint16_t Msec{}; asdu::Time Time{};
};
struct PackedOutputCircuitInfoInfo {
    InfoObjAddr Ioa{}; std::uint8_t Oci{}; QualityDescriptorProtection Qdp{}; std::uint16_t Msec{}; asdu::Time Time{};
};
struct PackedSinglePointWithSCDInfo { InfoObjAddr Ioa; StatusAndStatusChangeDetection Scd; QualityDescriptor Qds; };
struct CauseOfInitial {
    std::uint8_t Cause = 0;  // 0 to 127
    bool IsLocalChange = false;
    // Cause 1 with the local change flag gives 0x81.
    std::uint8_t Value() const { return static_cast<std::uint8_t>((Cause & 0x7F) | (IsLocalChange ? 0x80 : 0)); }
};
CauseOfInitial ParseCauseOfInitial(std::uint8_t b);

// Monitor-direction decoders: each consumes the unit's objects and raises
// DecodeFailure for a type that is not its own.
std::vector<SinglePointInfo> GetSinglePoint(ASDU& a);
std::vector<DoublePointInfo> GetDoublePoint(ASDU& a);
std::vector<StepPositionInfo> GetStepPosition(ASDU& a);
std::vector<BitString32Info> GetBitString32(ASDU& a);
std::vector<MeasuredValueNormalInfo> GetMeasuredValueNormal(ASDU& a);
std::vector<MeasuredValueScaledInfo> GetMeasuredValueScaled(ASDU& a);
std::vector<MeasuredValueFloatInfo> GetMeasuredValueFloat(ASDU& a);
std::vector<BinaryCounterReadingInfo> GetIntegratedTotals(ASDU& a);
std::vector<EventOfProtectionEquipmentInfo> GetEventOfProtectionEquipment(ASDU& a);
std::vector<PackedSinglePointWithSCDInfo> GetPackedSinglePointWithSCD(ASDU& a);
// Returns one record rather than a list; an Ioa of 0 with zero fields can mean that the unit's
// shape was not accepted.
PackedStartEventsOfProtectionEquipmentInfo GetPackedStartEventsOfProtectionEquipment(ASDU& a);
PackedOutputCircuitInfoInfo GetPackedOutputCircuitInfo(ASDU& a);
std::pair<InfoObjAddr, CauseOfInitial> GetEndOfInitialization(ASDU& a);

}  // namespace ranvex::internal::iecp5::asdu
