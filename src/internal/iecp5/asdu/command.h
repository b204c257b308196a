/*
 * Declares the command vocabulary shared by both ends of a link: qualifier octets, decoded command
 * records, builders and parsers. Each qualifier struct packs itself with Value(), and its Parse
 * function undoes that, so the masks on both sides must stay in step. Builders take a Connect and
 * return a Result; parsers take a received ASDU, move its cursor and return a record by value,
 * which stays usable after the unit is gone.
 */
#pragma once

#include <utility>

#include "internal/iecp5/asdu/asdu.h"
#include "internal/iecp5/asdu/monitor.h"

namespace ranvex::internal::iecp5::asdu {

using QualifierOfInterrogation = std::uint8_t;
// The same number as the cause that causeName prints as InterrogatedByStation.
inline constexpr QualifierOfInterrogation QOIStation = 20;
using QualifierOfResetProcessCmd = std::uint8_t;
using QualifierOfParameterAct = std::uint8_t;
using DoubleCommand = std::uint8_t;
using StepCommand = std::uint8_t;

struct QualifierCountCall {
    std::uint8_t Request = 0;  // bits 0 to 5
    std::uint8_t Freeze = 0;   // bits 6 and 7, in their wire position
    // Request 5 with Freeze 0x40 gives 0x45. A Freeze of 1 would be masked to 0, so callers must
    // pass the bits already in place.
    std::uint8_t Value() const { return static_cast<std::uint8_t>((Freeze & 0xC0) | (Request & 0x3F)); }
};
QualifierCountCall ParseQualifierCountCall(std::uint8_t b);

struct QualifierOfCommand {
    std::uint8_t Qual = 0;  // 0 to 31
    bool InSelect = false;
    // Leaves bits 0 and 1 clear for the command value. Qual 3 with InSelect gives 0x8C; the 0x7F
    // mask keeps an oversized Qual such as 32 from setting the select bit.
    std::uint8_t Value() const { return static_cast<std::uint8_t>(((Qual << 2) & 0x7F) | (InSelect ? 0x80 : 0)); }
};
QualifierOfCommand ParseQualifierOfCommand(std::uint8_t b);

struct QualifierOfSetpointCmd {
    unsigned Qual = 0;  // 0 to 127
    bool InSelect = false;
    // Only seven bits of Qual survive, so 128 packs as 0 and cannot be mistaken for InSelect.
    std::uint8_t Value() const { return static_cast<std::uint8_t>((Qual & 0x7F) | (InSelect ? 0x80 : 0)); }
};
QualifierOfSetpointCmd ParseQualifierOfSetpointCmd(std::uint8_t b);

struct QualifierOfParameterMV {
    std::uint8_t Category = 0;  // 0 to 63
    bool IsChange = false;
    bool IsInOperation = false;
    std::uint8_t Value() const {
        // Category 3 with IsInOperation gives 0x83; higher Category bits are cut off before they
        // reach the flags.
        return static_cast<std::uint8_t>((Category & 0x3F) | (IsChange ? 0x40 : 0) | (IsInOperation ? 0x80 : 0));
    }
};
QualifierOfParameterMV ParseQualifierOfParamMV(std::uint8_t b);

// Time is the epoch for an untagged command, which IsZero detects. The type is spelled asdu::Time
// because the member named Time hides it inside the struct.
struct SingleCommandInfo { InfoObjAddr Ioa; bool Value; QualifierOfCommand Qoc; asdu::Time Time; };
struct DoubleCommandInfo { InfoObjAddr Ioa; DoubleCommand Value; QualifierOfCommand Qoc; asdu::Time Time; };
struct StepCommandInfo { InfoObjAddr Ioa; StepCommand Value; QualifierOfCommand Qoc; asdu::Time Time; };
// Value is the raw 16-bit number, not a fraction; in the normalized format 16384 stands for 0.5.
struct SetpointCommandNormalInfo { InfoObjAddr Ioa; Normalize Value; QualifierOfSetpointCmd Qos; asdu::Time Time; };
struct SetpointCommandScaledInfo { InfoObjAddr Ioa; std::int16_t Value; QualifierOfSetpointCmd Qos; asdu::Time Time; };
struct SetpointCommandFloatInfo { InfoObjAddr Ioa; float Value; QualifierOfSetpointCmd Qos; asdu::Time Time; };
struct BitsString32CommandInfo { InfoObjAddr Ioa; std::uint32_t Value; asdu::Time Time; };
struct ParameterNormalInfo { InfoObjAddr Ioa; Normalize Value; QualifierOfParameterMV Qpm; };
struct ParameterScaledInfo { InfoObjAddr Ioa; std::int16_t Value; QualifierOfParameterMV Qpm; };
struct ParameterFloatInfo { InfoObjAddr Ioa; float Value; QualifierOfParameterMV Qpm; };
struct ParameterActivationInfo { InfoObjAddr Ioa; QualifierOfParameterAct Qpa; };

// System command builders: each makes one data unit and hands it to the link.
Result<void> InterrogationCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, QualifierOfInterrogation qoi);
// The cause number in coa is ignored and sent as Activation; only its flags count.
Result<void> CounterInterrogationCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, QualifierCountCall qcc);
Result<void> ReadCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, InfoObjAddr ioa);
Result<void> ClockSynchronizationCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, Time t);
Result<void> TestCommand(Connect& c, CauseOfTransmission coa, CommonAddr ca);
Result<void> ResetProcessCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, QualifierOfResetProcessCmd qrp);
// Accepts Spontaneous or Activation as the cause and fails with Invalid on others.
Result<void> DelayAcquireCommand(Connect& c, CauseOfTransmission coa, CommonAddr ca, std::uint16_t msec);

// Parsers of system commands.
std::pair<InfoObjAddr, QualifierOfInterrogation> GetInterrogationCmd(ASDU& a);
std::pair<InfoObjAddr, QualifierCountCall> GetCounterInterrogationCmd(ASDU& a);
InfoObjAddr GetReadCmd(ASDU& a);
std::pair<InfoObjAddr, Time> GetClockSynchronizationCmd(ASDU& a);
// The bool tells whether the test pattern matched.
std::pair<InfoObjAddr, bool> GetTestCommand(ASDU& a);
std::pair<InfoObjAddr, QualifierOfResetProcessCmd> GetResetProcessCmd(ASDU& a);
std::pair<InfoObjAddr, std::uint16_t> GetDelayAcquireCommand(ASDU& a);
std::tuple<InfoObjAddr, bool, Time> GetTestCommandCP56Time2a(ASDU& a);

// Parsers of process commands and parameters.
SingleCommandInfo GetSingleCmd(ASDU& a);
// The process command parsers accept exactly two types each, plain and time-tagged, and raise
// DecodeFailure on others.
DoubleCommandInfo GetDoubleCmd(ASDU& a);
StepCommandInfo GetStepCmd(ASDU& a);
SetpointCommandNormalInfo GetSetpointNormalCmd(ASDU& a);
SetpointCommandScaledInfo GetSetpointCmdScaled(ASDU& a);
SetpointCommandFloatInfo GetSetpointFloatCmd(ASDU& a);
BitsString32CommandInfo GetBitsString32Cmd(ASDU& a);
ParameterNormalInfo GetParameterNormal(ASDU& a);
ParameterScaledInfo GetParameterScaled(ASDU& a);
ParameterFloatInfo GetParameterFloat(ASDU& a);
ParameterActivationInfo GetParameterActivation(ASDU& a);

}  // namespace ranvex::internal::iecp5::asdu
