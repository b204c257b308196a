/*
 * Turns the identifier octets of a data unit into fields and readable text, and tells how many
 * octets one element of a given type takes. Names and sizes sit in two separate tables, so a type
 * may have a name but no size; type 81 is one. Printing never fails, as unknown numbers are shown
 * as digits, whereas a size lookup for an unknown type is a protocol error. Identifier::String
 * joins the texts of the type and the cause with the addresses.
 */
#include "internal/iecp5/asdu/identifier.h"

#include <array>
#include <string>
#include <string_view>

namespace ranvex::internal::iecp5::asdu {

namespace {

// A run of consecutive type numbers; the name at index i belongs to first + i, so a name left out
// shifts all later ones in the run.
struct TypeRange {
    int first;
    std::initializer_list<std::string_view> names;
};

const TypeRange kTypeNames[] = {
    {1, {"M_SP_NA_1", "M_SP_TA_1", "M_DP_NA_1", "M_DP_TA_1", "M_ST_NA_1", "M_ST_TA_1", "M_BO_NA_1", "M_BO_TA_1",
         "M_ME_NA_1", "M_ME_TA_1", "M_ME_NB_1", "M_ME_TB_1", "M_ME_NC_1", "M_ME_TC_1", "M_IT_NA_1", "M_IT_TA_1",
         "M_EP_TA_1", "M_EP_TB_1", "M_EP_TC_1", "M_PS_NA_1", "M_ME_ND_1"}},
    {30, {"M_SP_TB_1", "M_DP_TB_1", "M_ST_TB_1", "M_BO_TB_1", "M_ME_TD_1", "M_ME_TE_1", "M_ME_TF_1", "M_IT_TB_1",
          "M_EP_TD_1", "M_EP_TE_1", "M_EP_TF_1", "S_IT_TC_1"}},
    {45, {"C_SC_NA_1", "C_DC_NA_1", "C_RC_NA_1", "C_SE_NA_1", "C_SE_NB_1", "C_SE_NC_1", "C_BO_NA_1"}},
    {58, {"C_SC_TA_1", "C_DC_TA_1", "C_RC_TA_1", "C_SE_TA_1", "C_SE_TB_1", "C_SE_TC_1", "C_BO_TA_1"}},
    {70, {"M_EI_NA_1"}},
    {81, {"S_CH_NA_1", "S_RP_NA_1", "S_AR_NA_1", "S_KR_NA_1", "S_KS_NA_1", "S_KC_NA_1", "S_ER_NA_1"}},
    {90, {"S_US_NA_1", "S_UQ_NA_1", "S_UR_NA_1", "S_UK_NA_1", "S_UA_NA_1", "S_UC_NA_1"}},
    {100, {"C_IC_NA_1", "C_CI_NA_1", "C_RD_NA_1", "C_CS_NA_1", "C_TS_NA_1", "C_RP_NA_1", "C_CD_NA_1", "C_TS_TA_1"}},
    {110, {"P_ME_NA_1", "P_ME_NB_1", "P_ME_NC_1", "P_AC_NA_1"}},
    {120, {"F_FR_NA_1", "F_SR_NA_1", "F_SC_NA_1", "F_LS_NA_1", "F_AF_NA_1", "F_SG_NA_1", "F_DR_TA_1", "F_SC_NB_1"}},
};

// Element octets by type identification; -1 for a type the decoder does not know.
constexpr std::array<std::int8_t, 256> kElementSizes = [] {
    std::array<std::int8_t, 256> t{};
    // Unknown needs its own mark because 0 is a real size, used by type 102.
    for (auto& v : t) v = -1;
    // Sizes cover value, qualifier and time tag but not the object address: type 1 takes 1 octet,
    // type 2 adds a three-octet tag for 4, type 30 a seven-octet tag for 8.
    const std::pair<int, int> known[] = {
        {1, 1}, {2, 4}, {3, 1}, {4, 4}, {5, 2}, {6, 5}, {7, 5}, {8, 8}, {9, 3}, {10, 6}, {11, 3}, {12, 6},
        {13, 5}, {14, 8}, {15, 5}, {16, 8}, {17, 6}, {18, 7}, {19, 7}, {20, 5}, {21, 2},
        {30, 8}, {31, 8}, {32, 9}, {33, 12}, {34, 10}, {35, 10}, {36, 12}, {37, 12}, {38, 10}, {39, 11}, {40, 11},
        {45, 1}, {46, 1}, {47, 1}, {48, 3}, {49, 3}, {50, 5}, {51, 4},
        {70, 1},
        {100, 1}, {101, 1}, {102, 0}, {103, 7}, {104, 2}, {105, 1}, {106, 2},
        {110, 3}, {111, 3}, {112, 5}, {113, 1},
        {120, 6}, {121, 7}, {122, 4}, {123, 5}, {124, 4}, {126, 13},
    };
    // Runs at compile time, so a type number beyond 255 stops the build.
    for (auto [type, size] : known) t[static_cast<std::size_t>(type)] = static_cast<std::int8_t>(size);
    return t;
}();

std::string causeName(int c) {
    static constexpr std::string_view named[] = {
        "Unused0", "Periodic", "Background", "Spontaneous", "Initialized", "Request", "Activation",
        "ActivationCon", "Deactivation", "DeactivationCon", "ActivationTerm", "ReturnInfoRemote",
        "ReturnInfoLocal", "FileTransfer", "Authentication", "SessionKey", "UserRoleAndUpdateKey"};
    // The bound must equal the number of entries in named.
    if (c < 17) return std::string(named[c]);
    if (c <= 19) return "Reserved" + std::to_string(c);
    if (c == 20) return "InterrogatedByStation";
    // Groups count from 1: cause 21 is group 1 and cause 36 is group 16.
    if (c <= 36) return "InterrogatedByGroup" + std::to_string(c - 20);
    if (c == 37) return "RequestByGeneralCounter";
    // Cause 38 gives RequestByGroup1Counter and cause 41 gives group 4.
    if (c <= 41) return "RequestByGroup" + std::to_string(c - 37) + "Counter";
    if (c <= 43) return "Reserved" + std::to_string(c);
    static constexpr std::string_view unknown[] = {"UnknownTypeID", "UnknownCOT", "UnknownCA", "UnknownIOA"};
    if (c <= 47) return std::string(unknown[c - 44]);
    if (c <= 63) return "Special" + std::to_string(c);
    // Out of reach for a parsed cause, which is at most 63; it serves values set directly in the
    // field.
    return "Cause(" + std::to_string(c) + ")";
}

}  // namespace

// Finds the run holding the number, then indexes into it: 103 lies in the run from 100, index 3,
// and gives TID<C_CS_NA_1>. A number in a gap, such as 22, gives TID<22>.
std::string String(TypeID t) {
    const int n = t;
    for (const auto& r : kTypeNames) {
        if (n >= r.first && n < r.first + static_cast<int>(r.names.size())) {
            return "TID<" + std::string(*(r.names.begin() + (n - r.first))) + ">";
        }
    }
    return "TID<" + std::to_string(n) + ">";
}

// A result of 0 is a success, so callers must test the Result and not the number.
Result<int> GetInfoObjSize(TypeID t) {
    const int size = kElementSizes[t];
    if (size < 0) return Fail(ErrorKind::Protocol, kErrTypeIDUnknown);
    return size;
}

std::string VariableStruct::String() const {
    return IsSequence ? "VSQ<sq," + std::to_string(Number) + ">" : "VSQ<" + std::to_string(Number) + ">";
}

// 0x83 gives Number 3 with IsSequence set, printed as VSQ<sq,3>.
VariableStruct ParseVariableStruct(std::uint8_t b) { return {static_cast<std::uint8_t>(b & 0x7F), (b & 0x80) != 0}; }

std::string CauseOfTransmission::String() const {
    std::string s = "COT<" + causeName(Cause);
    if (IsNegative) s += ",neg";
    if (IsTest) s += ",test";
    return s + ">";
}

// The flags are passed by position, so this line depends on the member order of
// CauseOfTransmission. For 0x47 the 0x80 bit is clear, the 0x40 bit is set and the cause is 7,
// ActivationCon.
CauseOfTransmission ParseCauseOfTransmission(std::uint8_t b) {
    return {(b & 0x80) != 0, (b & 0x40) != 0, static_cast<std::uint8_t>(b & 0x3F)};
}

std::string Identifier::String() const {
    // An originator of 0 is left out, as in TID<C_IC_NA_1> COT<Activation> @1. The asdu:: prefix
    // is needed because the member String hides the free function.
    if (OrigAddr == 0) return asdu::String(Type) + " " + Coa.String() + " @" + std::to_string(CommonAddr);
    return asdu::String(Type) + " " + Coa.String() + " " + std::to_string(OrigAddr) + "@" + std::to_string(CommonAddr) + " ";
}

}  // namespace ranvex::internal::iecp5::asdu
