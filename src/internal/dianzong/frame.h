#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/dianzong/protocol_data_unit.h"

namespace ranvex::internal::dianzong {

// The longest INFO a frame carries: LENID has twelve bits. INFO is written at an
// even length, so the longest COMMAND INFO that can be sent has 4094 characters.
inline constexpr std::size_t kMaxInfoLength = 0xFFF;

// Builds the request frame "~" VER ADR CID1 CID2 LENGTH INFO CHKSUM CR.
Result<std::string> Encode(const ProtocolDataUnit& pdu);

// Checks an answer frame and takes it apart. Characters before the first "~" are
// dropped; characters after CHKSUM are not examined. Never reads past frame.
Result<ProtocolDataUnit> Decode(std::string_view frame);

// LCHKSUM of the three LENID characters, and the LENID value.
Result<std::pair<char, int>> calculateLChkSum(std::string_view lenid);

// CHKSUM of the characters between SOI and CHKSUM: the two's complement of their
// sum modulo 65536, as four upper-case hex digits.
std::string CheckSum(std::string_view body);

// A VER, CID1, CID2 or INFO text as a frame carries it: upper case, with a "0" in
// front of an odd length.
std::string WireField(std::string_view text);

// Lower-case hex of every byte, two digits each, no separators.
std::string HexDump(std::string_view bytes);

}  // namespace ranvex::internal::dianzong
