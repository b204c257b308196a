// IEC 104 data units from an outstation: UnmarshalBinary on a parameter set picked
// by the first byte, then the decoder of the unit's type, as the station's handler
// would run it.
//
// Checks: a decoder fails only by its raised failure, never by reading past the
// objects; a unit that decodes encodes back to the octets it was read from (less
// the octets cut behind the objects).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "internal/iecp5/asdu/asdu.h"
#include "internal/iecp5/asdu/command.h"
#include "internal/iecp5/asdu/monitor.h"

namespace asdu = ranvex::internal::iecp5::asdu;

namespace {

void decodeAll(asdu::ASDU& a) {
    using namespace asdu;
    switch (a.Type) {
        case M_SP_NA_1: case M_SP_TA_1: case M_SP_TB_1: GetSinglePoint(a); break;
        case M_DP_NA_1: case M_DP_TA_1: case M_DP_TB_1: GetDoublePoint(a); break;
        case M_ST_NA_1: case M_ST_TA_1: case M_ST_TB_1: GetStepPosition(a); break;
        case M_BO_NA_1: case M_BO_TA_1: case M_BO_TB_1: GetBitString32(a); break;
        case M_ME_NA_1: case M_ME_TA_1: case M_ME_TD_1: case M_ME_ND_1: GetMeasuredValueNormal(a); break;
        case M_ME_NB_1: case M_ME_TB_1: case M_ME_TE_1: GetMeasuredValueScaled(a); break;
        case M_ME_NC_1: case M_ME_TC_1: case M_ME_TF_1: GetMeasuredValueFloat(a); break;
        case M_IT_NA_1: case M_IT_TA_1: case M_IT_TB_1: GetIntegratedTotals(a); break;
        case M_EP_TA_1: case M_EP_TD_1: GetEventOfProtectionEquipment(a); break;
        case M_EP_TB_1: case M_EP_TE_1: GetPackedStartEventsOfProtectionEquipment(a); break;
        case M_EP_TC_1: case M_EP_TF_1: GetPackedOutputCircuitInfo(a); break;
        case M_PS_NA_1: GetPackedSinglePointWithSCD(a); break;
        case M_EI_NA_1: GetEndOfInitialization(a); break;
        case C_SC_NA_1: GetSingleCmd(a); break;
        case C_DC_NA_1: GetDoubleCmd(a); break;
        case C_RC_NA_1: GetStepCmd(a); break;
        case C_SE_NA_1: GetSetpointNormalCmd(a); break;
        case C_SE_NB_1: GetSetpointCmdScaled(a); break;
        case C_SE_NC_1: GetSetpointFloatCmd(a); break;
        case C_BO_NA_1: GetBitsString32Cmd(a); break;
        case C_IC_NA_1: GetInterrogationCmd(a); break;
        case C_CI_NA_1: GetCounterInterrogationCmd(a); break;
        case C_RD_NA_1: GetReadCmd(a); break;
        case C_CS_NA_1: GetClockSynchronizationCmd(a); break;
        case C_TS_NA_1: GetTestCommand(a); break;
        case C_RP_NA_1: GetResetProcessCmd(a); break;
        case C_CD_NA_1: GetDelayAcquireCommand(a); break;
        case P_ME_NA_1: GetParameterNormal(a); break;
        case P_ME_NB_1: GetParameterScaled(a); break;
        case P_ME_NC_1: GetParameterFloat(a); break;
        case P_AC_NA_1: GetParameterActivation(a); break;
        default: break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    asdu::Params p;
    p.CauseSize = 1 + (data[0] & 1);
    p.CommonAddrSize = 1 + ((data[0] >> 1) & 1);
    p.InfoObjAddrSize = 1 + ((data[0] >> 2) % 3);
    const std::span<const std::uint8_t> in(data + 1, size - 1);

    asdu::ASDU a(p);
    if (!a.UnmarshalBinary(in)) return 0;
    const std::size_t kept = static_cast<std::size_t>(p.IdentifierSize()) + a.InfoObj().size();

    // Encoding it again gives the octets it came from.
    asdu::ASDU again(p, a);
    again.AppendBytes(a.InfoObj());
    if (auto out = again.MarshalBinary()) {
        if (kept <= asdu::ASDUSizeMax) {
            std::span<const std::uint8_t> want = in.first(kept);
            // A 1-octet global address travels as 0xFF either way; other fields are exact.
            if (out->size() != want.size() || std::memcmp(out->data(), want.data(), want.size()) != 0) std::abort();
        }
    } else if (a.Coa.Cause != 0 && a.CommonAddr != 0 && kept <= asdu::ASDUSizeMax &&
               !(p.CauseSize == 1 && a.OrigAddr != 0)) {
        std::abort();
    }

    try {
        decodeAll(a);
    } catch (const asdu::DecodeFailure&) {
    }
    return 0;
}
