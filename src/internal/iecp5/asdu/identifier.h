/*
 * Names the numbers and holds the header fields that start an IEC 60870-5 data unit. Two header
 * octets have struct forms: Value() packs one into its octet with flags in the top bits, and the
 * matching Parse function takes such an octet back to the struct. Identifier gathers those structs
 * with the type and the addresses, and the decoders pick their layout by its Type.
 */
#pragma once

#include <cstdint>
#include <string>

#include "internal/iecp5/asdu/params.h"

namespace ranvex::internal::iecp5::asdu {

// Type identification.
enum TypeID : std::uint8_t {
    // Enumerators count up from the last explicit value, so M_ME_ND_1 is 21 and M_SP_TB_1 starts
    // again at 30. Inserting a name inside a run would renumber the ones after it and change what
    // goes on the wire.
    M_SP_NA_1 = 1, M_SP_TA_1, M_DP_NA_1, M_DP_TA_1, M_ST_NA_1, M_ST_TA_1, M_BO_NA_1, M_BO_TA_1,
    M_ME_NA_1, M_ME_TA_1, M_ME_NB_1, M_ME_TB_1, M_ME_NC_1, M_ME_TC_1, M_IT_NA_1, M_IT_TA_1,
    M_EP_TA_1, M_EP_TB_1, M_EP_TC_1, M_PS_NA_1, M_ME_ND_1,
    M_SP_TB_1 = 30, M_DP_TB_1, M_ST_TB_1, M_BO_TB_1, M_ME_TD_1, M_ME_TE_1, M_ME_TF_1, M_IT_TB_1,
    M_EP_TD_1, M_EP_TE_1, M_EP_TF_1, S_IT_TC_1,
    C_SC_NA_1 = 45, C_DC_NA_1, C_RC_NA_1, C_SE_NA_1, C_SE_NB_1, C_SE_NC_1, C_BO_NA_1,
    C_SC_TA_1 = 58, C_DC_TA_1, C_RC_TA_1, C_SE_TA_1, C_SE_TB_1, C_SE_TC_1, C_BO_TA_1,
    M_EI_NA_1 = 70,
    S_CH_NA_1 = 81, S_RP_NA_1, S_AR_NA_1, S_KR_NA_1, S_KS_NA_1, S_KC_NA_1, S_ER_NA_1,
    S_US_NA_1 = 90, S_UQ_NA_1, S_UR_NA_1, S_UK_NA_1, S_UA_NA_1, S_UC_NA_1,
    C_IC_NA_1 = 100, C_CI_NA_1, C_RD_NA_1, C_CS_NA_1, C_TS_NA_1, C_RP_NA_1, C_CD_NA_1, C_TS_TA_1,
    P_ME_NA_1 = 110, P_ME_NB_1, P_ME_NC_1, P_AC_NA_1,
    F_FR_NA_1 = 120, F_SR_NA_1, F_SC_NA_1, F_LS_NA_1, F_AF_NA_1, F_SG_NA_1, F_DR_TA_1, F_SC_NB_1,
};
std::string String(TypeID t);

// Octets of one information element of the type, without its object address.
Result<int> GetInfoObjSize(TypeID t);

// Cause of transmission numbers.
enum Cause : std::uint8_t {
    // Counts from 0, so Activation is 6 and ActivationCon 7; the gaps before 20, 37 and 44 have no
    // name here.
    Unused0, Periodic, Background, Spontaneous, Initialized, Request, Activation, ActivationCon,
    Deactivation, DeactivationCon, ActivationTerm, ReturnInfoRemote, ReturnInfoLocal, FileTransfer,
    Authentication, SessionKey, UserRoleAndUpdateKey,
    InterrogatedByStation = 20,
    RequestByGeneralCounter = 37,
    UnknownTypeID = 44, UnknownCOT, UnknownCA, UnknownIOA,
};

struct VariableStruct {
    std::uint8_t Number = 0;  // 0 to 127
    bool IsSequence = false;

    // Number is masked to seven bits so that it cannot set the sequence flag: 5 with the flag
    // gives 0x85, while 130 would come out as 2.
    std::uint8_t Value() const { return static_cast<std::uint8_t>((Number & 0x7F) | (IsSequence ? 0x80 : 0)); }
    std::string String() const;
};
VariableStruct ParseVariableStruct(std::uint8_t b);

struct CauseOfTransmission {
    bool IsTest = false;
    bool IsNegative = false;
    std::uint8_t Cause = 0;  // 0 to 63

    std::uint8_t Value() const {
        // Cause 7 with the negative flag gives 0x47, and with the test flag as well 0xC7.
        return static_cast<std::uint8_t>((Cause & 0x3F) | (IsNegative ? 0x40 : 0) | (IsTest ? 0x80 : 0));
    }
    std::string String() const;
};
CauseOfTransmission ParseCauseOfTransmission(std::uint8_t b);

// Data unit identifier.
struct Identifier {
    TypeID Type{};
    VariableStruct Variable;
    CauseOfTransmission Coa;
    std::uint8_t OrigAddr = 0;
    std::uint16_t CommonAddr = 0;

    std::string String() const;
};

}  // namespace ranvex::internal::iecp5::asdu
