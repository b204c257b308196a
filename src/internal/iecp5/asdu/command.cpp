/*
 * Builds control commands as data units for a link, and reads received command and parameter units
 * back into plain values. A builder checks or overwrites the cause, then sendCommand writes the
 * identifier, object address and element and passes the unit to Connect::Send. Parsers share the
 * read cursor inside the ASDU, so the order of their decode calls is the octet order: address,
 * value, qualifier, then time tag. Each parser suits one pass, since a second call starts where
 * the first stopped. Builders report failure through Result, while parsers raise DecodeFailure,
 * which the caller has to catch.
 */
#include "internal/iecp5/asdu/command.h"

#include <tuple>

namespace ranvex::internal::iecp5::asdu {

// The freeze bits are kept unshifted so that QualifierCountCall::Value() can join both parts
// again: 0x45 gives Request 5 and Freeze 0x40.
QualifierCountCall ParseQualifierCountCall(std::uint8_t b) {
    return {static_cast<std::uint8_t>(b & 0x3F), static_cast<std::uint8_t>(b & 0xC0)};
}
// Bits 0 and 1 hold the command value and are dropped here; callers take the value from the same
// octet. 0x8D gives Qual 3 and InSelect true.
QualifierOfCommand ParseQualifierOfCommand(std::uint8_t b) {
    return {static_cast<std::uint8_t>((b >> 2) & 0x1F), (b & 0x80) != 0};
}
QualifierOfSetpointCmd ParseQualifierOfSetpointCmd(std::uint8_t b) { return {b & 0x7Fu, (b & 0x80) != 0}; }
// 0x43 gives Category 3 with IsChange set and IsInOperation clear.
QualifierOfParameterMV ParseQualifierOfParamMV(std::uint8_t b) {
    return {static_cast<std::uint8_t>(b & 0x3F), (b & 0x40) != 0, (b & 0x80) != 0};
}

namespace {

// One command data unit: the builders' shared steps after their own cause check.
template <class Element>
Result<void> sendCommand(Connect& c, TypeID type, CauseOfTransmission coa, CommonAddr ca, InfoObjAddr ioa,
                         Element element) {
    // Bad link parameters end the call before a unit is built from them.
    if (auto v = c.Params().Valid(); !v) return Fail(ErrorKind::Invalid, kErrParam);
    Identifier id;
    id.Type = type;
    // One information object, not a sequence.
    id.Variable = {1, false};
    id.Coa = coa;
    id.OrigAddr = 0;
    id.CommonAddr = ca;
    ASDU a(c.Params(), id);
    // The address must precede the element, as the parsers read it first. If it cannot be
    // appended, nothing is sent.
    if (auto r = a.AppendInfoObjAddr(ioa); !r) return r;
    // The append calls made in here return no error; an overflow only marks the unit and shows up
    // when it is marshalled.
    element(a);
    // The unit is local to this call, so a link that queues must take its octets or a clone before
    // Send returns.
    return c.Send(a);
}

// Works on a copy: the caller's test and negative flags survive and only the cause number is
// replaced.
CauseOfTransmission forced(CauseOfTransmission coa, std::uint8_t cause) {
    coa.Cause = cause;
    return coa;
}

}  // namespace

// Start and stop are both legal here, so the caller's cause is checked instead of forced; any
// other cause fails before the link is touched. The object address is 0.
Result<void> InterrogationCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, QualifierOfInterrogation qoi) {
    if (coa.Cause != Activation && coa.Cause != Deactivation) return Fail(ErrorKind::Invalid, kErrCmdCause);
    return sendCommand(c, C_IC_NA_1, coa, ca, 0, [&](ASDU& a) { a.AppendBytes({qoi}); });
}

Result<void> CounterInterrogationCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, QualifierCountCall qcc) {
    return sendCommand(c, C_CI_NA_1, forced(coa, Activation), ca, 0, [&](ASDU& a) { a.AppendBytes({qcc.Value()}); });
}

// The object address is the whole request, so the element step appends nothing; this agrees with
// the size 0 that GetInfoObjSize gives for type 102.
Result<void> ReadCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, InfoObjAddr ioa) {
    return sendCommand(c, C_RD_NA_1, forced(coa, Request), ca, ioa, [](ASDU&) {});
}

Result<void> ClockSynchronizationCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, Time t) {
    return sendCommand(c, C_CS_NA_1, forced(coa, Activation), ca, 0,
                       [&](ASDU& a) { a.AppendCP56Time2a(t, c.Params().InfoObjTimeZone); });
}

// The fixed pattern is the one GetTestCommand compares against, so both must change together.
Result<void> TestCommand(Connect& c, CauseOfTransmission coa, CommonAddr ca) {
    return sendCommand(c, C_TS_NA_1, forced(coa, Activation), ca, 0, [](ASDU& a) { a.AppendUint16(0x55AA); });
}

Result<void> ResetProcessCmd(Connect& c, CauseOfTransmission coa, CommonAddr ca, QualifierOfResetProcessCmd qrp) {
    return sendCommand(c, C_RP_NA_1, forced(coa, Activation), ca, 0, [&](ASDU& a) { a.AppendBytes({qrp}); });
}

Result<void> DelayAcquireCommand(Connect& c, CauseOfTransmission coa, CommonAddr ca, std::uint16_t msec) {
    if (coa.Cause != Spontaneous && coa.Cause != Activation) return Fail(ErrorKind::Invalid, kErrCmdCause);
    return sendCommand(c, C_CD_NA_1, coa, ca, 0, [&](ASDU& a) { a.AppendCP16Time2a(msec); });
}

// The address is consumed but the qualifier is only peeked, so InfoObj() still starts with the
// qualifier afterwards.
std::pair<InfoObjAddr, QualifierOfInterrogation> GetInterrogationCmd(ASDU& a) {
    const InfoObjAddr ioa = a.DecodeInfoObjAddr();
    return {ioa, a.PeekByte()};
}

std::pair<InfoObjAddr, QualifierCountCall> GetCounterInterrogationCmd(ASDU& a) {
    const InfoObjAddr ioa = a.DecodeInfoObjAddr();
    return {ioa, ParseQualifierCountCall(a.PeekByte())};
}

InfoObjAddr GetReadCmd(ASDU& a) { return a.DecodeInfoObjAddr(); }

std::pair<InfoObjAddr, Time> GetClockSynchronizationCmd(ASDU& a) {
    const InfoObjAddr ioa = a.DecodeInfoObjAddr();
    return {ioa, a.DecodeCP56Time2a()};
}

// A wrong test pattern comes back as false; only missing octets raise.
std::pair<InfoObjAddr, bool> GetTestCommand(ASDU& a) {
    const InfoObjAddr ioa = a.DecodeInfoObjAddr();
    return {ioa, a.DecodeUint16() == 0x55AA};
}

std::pair<InfoObjAddr, QualifierOfResetProcessCmd> GetResetProcessCmd(ASDU& a) {
    const InfoObjAddr ioa = a.DecodeInfoObjAddr();
    return {ioa, a.PeekByte()};
}

std::pair<InfoObjAddr, std::uint16_t> GetDelayAcquireCommand(ASDU& a) {
    const InfoObjAddr ioa = a.DecodeInfoObjAddr();
    return {ioa, a.DecodeCP16Time2a()};
}

// The pattern is read before the tag even when it does not match, which keeps the cursor right for
// the seven time octets.
std::tuple<InfoObjAddr, bool, Time> GetTestCommandCP56Time2a(ASDU& a) {
    const InfoObjAddr ioa = a.DecodeInfoObjAddr();
    const bool ok = a.DecodeUint16() == 0x55AA;
    return {ioa, ok, a.DecodeCP56Time2a()};
}

namespace {

// The time tag of a process command: none for the plain type, CP56Time2a for
// the tagged one, any other type raises.
Time commandTag(ASDU& a, TypeID plain, TypeID tagged) {
    if (a.Type == plain) return Time{};
    if (a.Type == tagged) return a.DecodeCP56Time2a();
    // Reached after the caller has decoded address and value, so the cursor has already moved when
    // this is raised.
    throw DecodeFailure(kErrTypeIdNotMatch);
}

}  // namespace

// Value and qualifier share one octet: 0x85 gives Value true, Qual 1 and InSelect true. The tag
// has to be read last because it follows that octet.
SingleCommandInfo GetSingleCmd(ASDU& a) {
    SingleCommandInfo r{};
    r.Ioa = a.DecodeInfoObjAddr();
    const std::uint8_t b = a.DecodeByte();
    r.Value = (b & 0x01) != 0;
    r.Qoc = ParseQualifierOfCommand(b);
    r.Time = commandTag(a, C_SC_NA_1, C_SC_TA_1);
    return r;
}

// The two value bits are passed on as 0 to 3 without judging them: 0x06 gives Value 2, Qual 1,
// InSelect false.
DoubleCommandInfo GetDoubleCmd(ASDU& a) {
    DoubleCommandInfo r{};
    r.Ioa = a.DecodeInfoObjAddr();
    const std::uint8_t b = a.DecodeByte();
    r.Value = b & 0x03;
    r.Qoc = ParseQualifierOfCommand(b);
    r.Time = commandTag(a, C_DC_NA_1, C_DC_TA_1);
    return r;
}

StepCommandInfo GetStepCmd(ASDU& a) {
    StepCommandInfo r{};
    r.Ioa = a.DecodeInfoObjAddr();
    const std::uint8_t b = a.DecodeByte();
    r.Value = b & 0x03;
    r.Qoc = ParseQualifierOfCommand(b);
    r.Time = commandTag(a, C_RC_NA_1, C_RC_TA_1);
    return r;
}

// Unlike the switching commands, the qualifier has its own octet behind the value, so an untagged
// element takes 2 + 1 = 3 octets, as in the size table for type 48.
SetpointCommandNormalInfo GetSetpointNormalCmd(ASDU& a) {
    SetpointCommandNormalInfo r{};
    r.Ioa = a.DecodeInfoObjAddr();
    r.Value = a.DecodeNormalize();
    r.Qos = ParseQualifierOfSetpointCmd(a.DecodeByte());
    r.Time = commandTag(a, C_SE_NA_1, C_SE_TA_1);
    return r;
}

SetpointCommandScaledInfo GetSetpointCmdScaled(ASDU& a) {
    SetpointCommandScaledInfo r{};
    r.Ioa = a.DecodeInfoObjAddr();
    r.Value = a.DecodeScaled();
    r.Qos = ParseQualifierOfSetpointCmd(a.DecodeByte());
    r.Time = commandTag(a, C_SE_NB_1, C_SE_TB_1);
    return r;
}

SetpointCommandFloatInfo GetSetpointFloatCmd(ASDU& a) {
    SetpointCommandFloatInfo r{};
    r.Ioa = a.DecodeInfoObjAddr();
    r.Value = a.DecodeFloat32();
    r.Qos = ParseQualifierOfSetpointCmd(a.DecodeByte());
    r.Time = commandTag(a, C_SE_NC_1, C_SE_TC_1);
    return r;
}

// No qualifier octet exists here; a time tag follows the four value octets directly.
BitsString32CommandInfo GetBitsString32Cmd(ASDU& a) {
    BitsString32CommandInfo r{};
    r.Ioa = a.DecodeInfoObjAddr();
    r.Value = a.DecodeBitsString32();
    r.Time = commandTag(a, C_BO_NA_1, C_BO_TA_1);
    return r;
}

// The type is not checked, unlike in the command parsers, so the caller must pick the parser by
// a.Type. The qualifier is peeked and stays in the unit.
ParameterNormalInfo GetParameterNormal(ASDU& a) {
    const InfoObjAddr ioa = a.DecodeInfoObjAddr();
    const Normalize v = a.DecodeNormalize();
    return {ioa, v, ParseQualifierOfParamMV(a.PeekByte())};
}

ParameterScaledInfo GetParameterScaled(ASDU& a) {
    const InfoObjAddr ioa = a.DecodeInfoObjAddr();
    const std::int16_t v = a.DecodeScaled();
    return {ioa, v, ParseQualifierOfParamMV(a.PeekByte())};
}

ParameterFloatInfo GetParameterFloat(ASDU& a) {
    const InfoObjAddr ioa = a.DecodeInfoObjAddr();
    const float v = a.DecodeFloat32();
    return {ioa, v, ParseQualifierOfParamMV(a.PeekByte())};
}

ParameterActivationInfo GetParameterActivation(ASDU& a) {
    const InfoObjAddr ioa = a.DecodeInfoObjAddr();
    return {ioa, a.PeekByte()};
}

}  // namespace ranvex::internal::iecp5::asdu
