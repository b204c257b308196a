/*
 * Builds and parses the character frames of the Dianzong link and maps its return codes to text.
 * Encode normalises the fields, derives the length field and appends the checksum; Decode finds
 * the start character and checks the header length, the length field, the total length and the
 * checksum before it copies a field out. Both directions share calculateLChkSum and CheckSum, so a
 * change to either affects sending and receiving alike. Nothing here keeps state between calls.
 */
#include "internal/dianzong/frame.h"

#include <array>

namespace ranvex::internal::dianzong {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads text as an unsigned hex number; -1 when it is empty or not hex.
long parseHex(std::string_view text) {
    if (text.empty()) return -1;
    long v = 0;
    for (char c : text) {
        int d = hexValue(c);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Changes a to z only and leaves other bytes alone, whatever the locale.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Upper case, with a "0" in front of an odd length.
std::string evenUpper(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    if (text.size() % 2 != 0) out.push_back('0');
    for (char c : text) out.push_back(upper(c));
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

struct ReturnCode {
    std::string_view rtn;
    std::string_view text;
};

constexpr ReturnCode kReturnCodes[] = {
    {"00", "正常"},
    {"01", "VER版本错误"},
    {"02", "CHKSUM错误"},
    {"03", "LCHKSUM错误"},
    {"04", "CID2无效"},
    {"05", "命令格式错误"},
    {"06", "无效数据"},
    {"10", "无效权限"},
    {"11", "DSP不在可升级状态"},
    {"13", "串口选择错误"},
    {"40", "升级中"},
    {"41", "升级失败"},
    {"42", "尚未开始升级"},
    {"43", "指定升级的节点不在线"},
    {"44", "指定节点不在可升级状态，如没有EPO"},
};

}  // namespace

std::string WireField(std::string_view text) { return evenUpper(text); }

// An unlisted code is no failure: its value is appended to a general text, so the caller still
// sees it.
std::string ReturnCodeText(const std::string& rtn) {
    for (const auto& rc : kReturnCodes)
        if (rc.rtn == rtn) return std::string(rc.text);
    return "Dianzong-未知的返回码，返回码的值为：" + rtn;
}

std::string DianzongError::Error() const { return ReturnCodeText(Cid2); }

// The check digit makes the sum of the four digits a multiple of 16. For "018" the digits add up
// to 9, so the result is '7' and the value 24; for "000" the outer modulo turns 16 into 0 and
// gives '0'.
Result<std::pair<char, int>> calculateLChkSum(std::string_view lenid) {
    long v = lenid.size() == 3 ? parseHex(lenid) : -1;
    if (v < 0) return Fail(ErrorKind::Protocol, "LENID is not three hex digits: " + HexDump(lenid));
    int sum = static_cast<int>((v >> 8 & 0xF) + (v >> 4 & 0xF) + (v & 0xF));
    return std::pair<char, int>{kUpperHex[(16 - sum % 16) % 16], static_cast<int>(v)};
}

std::string CheckSum(std::string_view body) {
    unsigned sum = 0;
    // Without the cast, bytes above 0x7F would be subtracted where char is signed.
    for (char c : body) sum += static_cast<unsigned char>(c);
    // "A" sums to 65, and 65536 - 65 = 0xFFBF. The outer modulo keeps a sum of zero at "0000"
    // instead of 65536, which needs a fifth digit.
    unsigned chk = (65536 - sum % 65536) % 65536;
    std::string out(4, '0');
    // Filled from the last digit backwards, four bits at a time, so leading zeros stay in place.
    for (int i = 3; i >= 0; --i, chk >>= 4) out[static_cast<std::size_t>(i)] = kUpperHex[chk & 0xF];
    return out;
}

std::string HexDump(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// Version "20", address 1, Cid1 "40", Cid2 "42" and no INFO give the body "200140420000". Its
// characters sum to 0x24D, so CHKSUM is FDB3 and the frame is "~200140420000FDB3" plus CR.
Result<std::string> Encode(const ProtocolDataUnit& pdu) {
    if (pdu.Version.empty()) return Fail(ErrorKind::Invalid, "version is empty");
    if (pdu.Cid1.empty()) return Fail(ErrorKind::Invalid, "cid1 is empty");
    if (pdu.Cid2.empty()) return Fail(ErrorKind::Invalid, "cid2 is empty");
    // The limit holds for INFO as written, after the odd-length padding.
    std::string info = pdu.CommdInfo.empty() ? std::string() : evenUpper(pdu.CommdInfo);
    if (info.size() > kMaxInfoLength) return Fail(ErrorKind::Invalid, "commdInfo is too long");

    const auto n = info.size();
    const std::array<char, 3> lenid = {kUpperHex[n >> 8 & 0xF], kUpperHex[n >> 4 & 0xF], kUpperHex[n & 0xF]};
    // LENID counts INFO characters, not the octets they spell. The result is used below without a
    // check because three digits from kUpperHex always parse.
    auto lchk = calculateLChkSum(std::string_view(lenid.data(), lenid.size()));

    std::string frame;
    frame.reserve(18 + pdu.Version.size() + pdu.Cid1.size() + pdu.Cid2.size() + n);
    frame.push_back('~');
    frame += evenUpper(pdu.Version);
    frame.push_back(kUpperHex[pdu.Address >> 4]);
    frame.push_back(kUpperHex[pdu.Address & 0xF]);
    frame += evenUpper(pdu.Cid1);
    frame += evenUpper(pdu.Cid2);
    frame.push_back(lchk->first);
    frame.append(lenid.data(), lenid.size());
    frame += info;
    // Computed once everything before it is in place; substr(1) leaves out the "~", which the sum
    // does not cover.
    frame += CheckSum(std::string_view(frame).substr(1));
    frame.push_back('\r');
    return frame;
}

Result<ProtocolDataUnit> Decode(std::string_view frame) {
    auto soi = frame.find('~');
    if (soi == std::string_view::npos) return Fail(ErrorKind::Protocol, "frame has no start character");
    std::string_view body = frame.substr(soi + 1);
    // Twelve characters reach to the end of LENID, so the fixed offsets below stay inside body:
    // VER 0, ADR 2, CID1 4, CID2 6, LCHKSUM 8, LENID 9, INFO 12.
    if (body.size() < 12) return Fail(ErrorKind::Protocol, "frame is too short: " + std::to_string(body.size()));

    long adr = parseHex(body.substr(2, 2));
    if (adr < 0) return Fail(ErrorKind::Protocol, "ADR is not hexadecimal: " + HexDump(body.substr(2, 2)));
    auto lchk = calculateLChkSum(body.substr(9, 3));
    if (!lchk) return Fail(lchk.error());
    // Checked before LENID is used as a length, so a damaged length is reported as such and not as
    // a short frame. A lower-case digit is accepted.
    if (upper(body[8]) != lchk->first) return Fail(ErrorKind::Protocol, "数据长度校验不通过");
    const auto lenid = static_cast<std::size_t>(lchk->second);
    // 16 is the header plus the four CHKSUM characters: LENID 24 needs at least 40 characters
    // after the "~".
    if (body.size() < 16 + lenid)
        return Fail(ErrorKind::Protocol, "frame is too short: " + std::to_string(body.size()) + " characters for LENID " +
                                             std::to_string(lenid));
    // The sum runs over the characters as received, since "a" and "A" add different values; only
    // the comparison of the four digits ignores case.
    if (!equalsIgnoreCase(CheckSum(body.substr(0, 12 + lenid)), body.substr(12 + lenid, 4)))
        return Fail(ErrorKind::Protocol, "CheckSum校验不通过");

    ProtocolDataUnit pdu;
    // Fields keep the case in which they arrived.
    pdu.Version = std::string(body.substr(0, 2));
    pdu.Address = static_cast<std::uint8_t>(adr);
    pdu.Cid1 = std::string(body.substr(4, 2));
    pdu.Cid2 = std::string(body.substr(6, 2));
    pdu.Data = std::string(body.substr(12, lenid));
    return pdu;
}

}  // namespace ranvex::internal::dianzong
