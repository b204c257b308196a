// Request frames written and answer frames read, checked against frames worked out by hand.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "internal/dianzong/frame.h"

namespace {

using namespace ranvex::internal::dianzong;

// Request payload goes into the fifth member. The sixth stays empty here; Decode puts the payload
// of an answer there.
ProtocolDataUnit request(std::string ver, std::uint8_t adr, std::string cid1, std::string cid2, std::string info = {}) {
    return ProtocolDataUnit{std::move(ver), adr, std::move(cid1), std::move(cid2), std::move(info), {}};
}

std::string lowered(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Second case traced: INFO "1" is padded to "01", so LENID is 002. Its digits add up to 2 and 16 -
// 2 = 14 gives LCHKSUM E. The characters of "21014042E00201" sum to 710, and 65536 - 710 is FD3A.
TEST(DianzongEncode, WritesFrames) {
    struct Case {
        ProtocolDataUnit pdu;
        std::string frame;
    } cases[] = {
        {request("21", 1, "40", "42"), "~210140420000FDB2\r"},
        {request("21", 1, "40", "42", "1"), "~21014042E00201FD3A\r"},
        {request("20", 26, "2a", "4f"), "~201A2A4F0000FD7F\r"},
        // Odd lengths get a leading zero, lower case is raised.
        {request("1", 255, "2a", "4", "abc"), "~01FF2A04C0040ABC" + CheckSum("01FF2A04C0040ABC") + "\r"},
        // Texts longer than two characters are written as they are.
        {request("210", 1, "40", "42"), "~0210014042" "0000" + CheckSum("02100140420000") + "\r"},
    };
    for (const auto& c : cases) {
        auto f = Encode(c.pdu);
        ASSERT_TRUE(f) << f.error().message;
        EXPECT_EQ(*f, c.frame);
    }
    // The sum covers the text between "~" and the checksum itself, neither included.
    EXPECT_EQ(CheckSum("21014042E00201"), "FD3A");
}

// LCHKSUM is 16 minus the digit sum of LENID modulo 16. For 4094, or FFE, the digits sum to 44,
// which is 12 modulo 16, and so give 4. For 256, or 100, they sum to 1 and give F.
TEST(DianzongEncode, InfoLengthLimit) {
    struct Case {
        std::size_t chars;
        std::string length;  // LCHKSUM and LENID, or empty when refused
    } cases[] = {
        {0, "0000"}, {256, "F100"}, {255, "F100"},  // 255 is padded to 256
        {4094, "4FFE"}, {4093, "4FFE"},
        {4095, ""}, {4096, ""},  // would need 4096 INFO characters, beyond LENID's twelve bits
    };
    for (const auto& c : cases) {
        auto f = Encode(request("21", 1, "40", "42", std::string(c.chars, 'A')));
        if (c.length.empty()) {
            ASSERT_FALSE(f) << c.chars;
            EXPECT_EQ(f.error().message, "commdInfo is too long");
            continue;
        }
        ASSERT_TRUE(f) << c.chars << ": " << f.error().message;
        // The length field follows "~" and the eight characters of VER, ADR, CID1 and CID2.
        EXPECT_EQ(f->substr(9, 4), c.length) << c.chars;
        // The fixed parts take 1 + 8 + 4 + 4 + 1 = 18 characters. INFO is rounded up to an even
        // count, so 255 characters make a frame of 274.
        EXPECT_EQ(f->size(), 18 + (c.chars + 1) / 2 * 2) << c.chars;
    }
    // FFF is itself a valid LENID, although Encode cannot reach it: an INFO of 4095 characters is
    // padded to 4096 first. The helper returns the check digit together with the parsed length.
    auto lchk = calculateLChkSum("FFF");
    ASSERT_TRUE(lchk);
    EXPECT_EQ(lchk->first, '3');
    EXPECT_EQ(lchk->second, 4095);
    EXPECT_FALSE(calculateLChkSum("0G0"));
}

// Checks run in the order version, CID1, CID2. The first two requests lack later fields as well,
// yet only the first gap is named.
TEST(DianzongEncode, RefusesEmptyFields) {
    EXPECT_EQ(Encode(request("", 1, "", "")).error().message, "version is empty");
    EXPECT_EQ(Encode(request("21", 1, "", "")).error().message, "cid1 is empty");
    EXPECT_EQ(Encode(request("21", 1, "40", "")).error().message, "cid2 is empty");
}

// The checksum is the negated sum in sixteen bits. A sum that is a multiple of 65536 must give
// "0000", not the five digits of 0x10000.
TEST(DianzongCheckSum, WrapsModulo65536) {
    EXPECT_EQ(CheckSum(std::string(1024, '@')), "0000");          // sum 65536
    EXPECT_EQ(CheckSum(std::string(1024, '@') + "\x01"), "FFFF");  // sum 65537
    EXPECT_EQ(CheckSum(""), "0000");
}

TEST(DianzongDecode, ReadsAnswers) {
    // The longest answer LENID can describe. Its odd length is accepted when reading, though
    // Encode would have padded it.
    std::string big(4095, '7');
    std::string bigBody = "200240003FFF" + big;
    // Expected values have the answer's INFO in the last member. The frame ends where LENID and
    // the checksum say, so "trailing" in place of a carriage return does no harm.
    struct Case {
        std::string frame;
        ProtocolDataUnit want;
    } cases[] = {
        {"~210140420000FDB2\r", {"21", 1, "40", "42", "", ""}},
        {"~21014042E00201FD3A\r", {"21", 1, "40", "42", "", "01"}},
        // Lower-case checksums; the frame checksum covers the lower-case LCHKSUM.
        {"~21014042e00201" + lowered(CheckSum("21014042e00201")) + "\r", {"21", 1, "40", "42", "", "01"}},
        {std::string(1, '\0') + "\xff" "xx\r~21014042E00201FD3A\r", {"21", 1, "40", "42", "", "01"}},  // noise before "~"
        {"~21014042E00201FD3Atrailing", {"21", 1, "40", "42", "", "01"}},
        {"~01FF2A04C0040ABC" + CheckSum("01FF2A04C0040ABC") + "\r", {"01", 255, "2A", "04", "", "0ABC"}},
        {"~" + bigBody + CheckSum(bigBody) + "\r", {"20", 2, "40", "00", "", big}},
    };
    for (const auto& c : cases) {
        auto d = Decode(c.frame);
        ASSERT_TRUE(d) << c.frame.substr(0, 40) << ": " << d.error().message;
        EXPECT_EQ(*d, c.want) << c.frame.substr(0, 40);
    }
}

// The first frame has a wrong LCHKSUM, which also makes its frame checksum wrong. The length error
// is the one expected, so the length has to be checked first.
TEST(DianzongDecode, RefusesBrokenFrames) {
    struct Case {
        std::string frame;
        std::string error;  // exact text, or empty when any error will do
    } cases[] = {
        {"~21014042F00201FD3A\r", "数据长度校验不通过"},
        {"~21014042E00201FD3B\r", "CheckSum校验不通过"},
        {"~21014042E00201FD3\r", ""},   // checksum cut short
        {"~21014042E002\r", ""},        // LENID promises more than arrived
        {"~21014042E00", ""},           // fewer than twelve characters
        {"~21ZZ4042E00201FD3A\r", ""},  // ADR not hex
        {"~21014042E0X201FD3A\r", ""},  // LENID not hex
        {"21014042E00201FD3A\r", ""},   // no "~"
        {"", ""},
    };
    for (const auto& c : cases) {
        auto d = Decode(c.frame);
        ASSERT_FALSE(d) << c.frame;
        if (!c.error.empty()) {
            EXPECT_EQ(d.error().message, c.error) << c.frame;
        }
    }
}

TEST(DianzongReturnCode, Texts) {
    struct Case {
        std::string rtn, text;
    } cases[] = {
        {"00", "正常"}, {"01", "VER版本错误"}, {"02", "CHKSUM错误"}, {"03", "LCHKSUM错误"},
        {"04", "CID2无效"}, {"05", "命令格式错误"}, {"06", "无效数据"}, {"10", "无效权限"},
        {"11", "DSP不在可升级状态"}, {"13", "串口选择错误"}, {"40", "升级中"}, {"41", "升级失败"},
        {"42", "尚未开始升级"}, {"43", "指定升级的节点不在线"}, {"44", "指定节点不在可升级状态，如没有EPO"},
        {"12", "Dianzong-未知的返回码，返回码的值为：12"},
        {"4", "Dianzong-未知的返回码，返回码的值为：4"},  // compared as two characters exactly
        {"0a", "Dianzong-未知的返回码，返回码的值为：0a"},
    };
    // An unknown code is repeated inside the message, so the text still tells which code the
    // device sent.
    for (const auto& c : cases) EXPECT_EQ(DianzongError{c.rtn}.Error(), c.text) << c.rtn;
}

}  // namespace
