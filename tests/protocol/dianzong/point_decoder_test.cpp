// Point values from answer INFO by position, length, data type and DATAFLAG bit.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "protocol/dianzong/point_decoder.h"

namespace {

using namespace ranvex::protocol::dianzong;
using ranvex::protocol::base::Point;

// Start and Length are in bytes, two characters of INFO each. The bit matters to DataType 1 alone
// and counts from 1, so the default 0 is refused there.
Point point(std::int64_t dataType, std::int64_t start, std::int64_t length, std::int64_t bit = 0) {
    Point p;
    p.Code = "p1";
    p.DataType = dataType;
    p.Start = start;
    p.Length = length;
    p.BinaryPosition = bit;
    return p;
}

// The integer types differ in sign and byte order. FFFE is -2 for type 3 and 65534 for type 2;
// type 22 takes the low byte first, so 3412 is 0x1234 = 4660, and type 23 does the same with a
// sign.
TEST(DianzongPointDecoder, DataTypes) {
    struct Case {
        // The four float types read the same number, 10 = 41200000, from different byte orders: 8
        // as it stands, 21 with all four bytes reversed, 9 with the two words exchanged, 35 with
        // the bytes exchanged inside each word.
        Point p;
        // For type 1, 05 is 00000101 in binary: counted from the left, positions 6 and 8 are set
        // and 7 is not.
        std::string info, value;
    } cases[] = {
        {point(3, 0, 2), "FFFE", "-2"},
        {point(3, 0, 2), "7FFF", "32767"},
        {point(0, 0, 2), "8000", "-32768"},  // 0 reads as 3
        {point(2, 0, 2), "FFFE", "65534"},
        {point(22, 0, 2), "3412", "4660"},
        {point(23, 0, 2), "FEFF", "-2"},
        {point(18, 0, 1), "ff", "255"},  // lower case as received
        {point(8, 0, 4), "41200000", "10"},
        {point(21, 0, 4), "00002041", "10"},
        {point(9, 0, 4), "00004120", "10"},
        {point(35, 0, 4), "20410000", "10"},
        {point(8, 0, 4), "3DCCCCCD", "0.1"},
        {point(8, 0, 4), "C0200000", "-2.5"},
        {point(8, 0, 4), "4B189680", "10000000"},  // plain notation, no exponent
        {point(8, 0, 4), "50DF8476", "30000000000"},  // shortest digits, not the stored 30000001024
        {point(8, 0, 4), "4CEB79A3", "123456790"},
        {point(8, 0, 4), "00000001", "0.000000000000000000000000000000000000000000001"},
        {point(8, 0, 4), "80000000", "-0"},
        {point(8, 0, 4), "7FC00000", "NaN"},
        {point(8, 0, 4), "7F800000", "+Inf"},
        {point(8, 0, 4), "FF800000", "-Inf"},
        {point(50, 0, 3), "0A0b0C", "0A0b0C"},
        {point(51, 0, 3), "0A0b0C", "0C0b0A"},
        {point(51, 1, 1), "0A0B0C", "0B"},
        // DATAFLAG bits counted from the most significant.
        {point(1, 0, 1, 1), "81", "1"},
        {point(1, 0, 1, 2), "81", "0"},
        {point(1, 0, 1, 8), "81", "1"},
        {point(1, 0, 1, 6), "05", "1"},
        {point(1, 0, 1, 7), "05", "0"},
        {point(1, 0, 1, 8), "05", "1"},
        // Position: Start 8 and Length 2 of 20 characters reads characters 16 to 19.
        {point(22, 8, 2), "00000000000000003412", "4660"},
    };
    for (const auto& c : cases) {
        auto v = DecodePoint(c.p, c.info, "d1");
        // Must be an ASSERT: the next line dereferences the result, which holds no value after an
        // error.
        ASSERT_TRUE(v) << c.p.DataType << " " << c.info << ": " << v.error().message;
        EXPECT_EQ(*v, c.value) << c.p.DataType << " " << c.info;
    }
}

// The first four bytes hold 10 in the order of type 8, the last four in the order of type 9. Type
// 8 is read again after type 9, so a reordering done in the shared text and not in a copy would
// show.
TEST(DianzongPointDecoder, TwoTypesOverOneAnswerEachReadItAsReceived) {
    const std::string info = "4120000000004120";
    EXPECT_EQ(*DecodePoint(point(8, 0, 4), info, "d1"), "10");
    EXPECT_EQ(*DecodePoint(point(9, 4, 4), info, "d1"), "10");
    EXPECT_EQ(*DecodePoint(point(8, 0, 4), info, "d1"), "10");
    EXPECT_EQ(info, "4120000000004120");
}

TEST(DianzongPointDecoder, RefusedPoints) {
    const std::string pre = "设备(code=d1)下点位(code=p1)";
    // Twenty characters are ten bytes, at positions 0 to 9. Start 9 with Length 2 would need a
    // byte 10, and Start 10 already lies past the end.
    const std::string twenty(20, '0');
    struct Case {
        Point p;
        std::string info, message;
        // True for the rows whose bytes could not be parsed, where the decoder also passes on the
        // underlying error. Rows refused by a check have a message and no such error.
        bool hasError = false;
    } cases[] = {
        {point(22, 9, 2), twenty,
         pre + "配置的数据读取起始位置Start或者读取数据长度Length错误，读取到的数据总长度为20, Start为9, Length为2"},
        {point(18, 10, 1), twenty,
         pre + "配置的数据读取起始位置Start或者读取数据长度Length错误，读取到的数据总长度为20, Start为10, Length为1"},
        {point(18, -1, 1), twenty,
         pre + "配置的数据读取起始位置Start或者读取数据长度Length错误，读取到的数据总长度为20, Start为-1, Length为1"},
        {point(18, 0, 0), twenty,
         pre + "配置的数据读取起始位置Start或者读取数据长度Length错误，读取到的数据总长度为20, Start为0, Length为0"},
        {point(18, 0, 2), twenty,
         pre + "配置的读取的数据长度与数据解析类型不匹配，读取数据长度配置为2, DataType:18解析所需数据长度为1"},
        {point(0, 0, 1), twenty,
         pre + "配置的读取的数据长度与数据解析类型不匹配，读取数据长度配置为1, DataType:0解析所需数据长度为2"},
        {point(8, 0, 2), twenty,
         pre + "配置的读取的数据长度与数据解析类型不匹配，读取数据长度配置为2, DataType:8解析所需数据长度为4"},
        {point(7, 0, 2), twenty, pre + "读取的数据使用了不受支持的DataType:7"},
        {point(1, 2, 1, 1), twenty,
         pre + "配置错误，使用DATAFLAG进行数据解析时，数据读取起始位Start必须为0，读取数据长度为1，当前配置的数据读取起始位Start为2, 读取长度Length为1"},
        {point(1, 0, 2, 1), twenty,
         pre + "配置错误，使用DATAFLAG进行数据解析时，数据读取起始位Start必须为0，读取数据长度为1，当前配置的数据读取起始位Start为0, 读取长度Length为2"},
        {point(1, 0, 1, 0), twenty,
         pre + "配置错误，使用DATAFLAG进行数据解析时，必须配置BinaryPosition为1-8的整数，当前BinaryPosition为0"},
        {point(1, 0, 1, 9), twenty,
         pre + "配置错误，使用DATAFLAG进行数据解析时，必须配置BinaryPosition为1-8的整数，当前BinaryPosition为9"},
        {point(8, 0, 4), std::string(8, ' '), pre + "读取的数据返回内容为空格，说明此点位设备未监测"},
        {point(1, 0, 1, 1), "  ", pre + "读取的数据返回内容为空格，说明此点位设备未监测"},
        {point(3, 0, 2), "12G4", pre + "读取的数据使用DataType:3解析数据失败", true},
        {point(8, 0, 4), "4120  00", pre + "读取的数据使用DataType:8解析数据失败", true},
    };
    // The rows also fix which message wins: a field of nothing but blanks is reported as not
    // monitored, while blanks among digits, as in "4120  00", are a parse failure.
    for (const auto& c : cases) {
        auto v = DecodePoint(c.p, c.info, "d1");
        ASSERT_FALSE(v) << c.message;
        EXPECT_EQ(v.error().message, c.message);
        EXPECT_EQ(!v.error().error.empty(), c.hasError) << c.message;
    }
}

// Bit patterns and their texts from float_text_fixture.py, an exact printer of its own
// checked by libc's strtof.
TEST(DianzongPointDecoder, FloatTextMatchesIndependentShortestPrinter) {
    std::ifstream in(RANVEX_TEST_SOURCE_DIR "/protocol/dianzong/float_text_fixture.txt");
    // Stops with a clear reason when the file is absent, before the row count below could fail
    // without one.
    ASSERT_TRUE(in) << "float_text_fixture.txt is missing";
    std::string line;
    int rows = 0, wrong = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string hex, want;
        fields >> hex >> want;
        // The bits are taken over unchanged, with no numeric conversion: 41200000 becomes the
        // float 10.
        const float v = std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(hex, nullptr, 16)));
        ++rows;
        // The order of the conditions matters: wrong grows only on a mismatch, and it goes on
        // growing after the tenth, when the single reports stop.
        if (FloatText(v) != want && ++wrong <= 10) ADD_FAILURE() << hex << ": " << FloatText(v) << ", want " << want;
    }
    // An empty or cut-off file would give no mismatch at all, so the number of rows is checked
    // too.
    EXPECT_GE(rows, 3000);
    EXPECT_EQ(wrong, 0);
}

TEST(DianzongPointDecoder, SlaveIdAndHexText) {
    EXPECT_EQ(ParseDecimal("12"), 12);
    EXPECT_EQ(ParseDecimal("+7"), 7);
    EXPECT_EQ(ParseDecimal("-3"), -3);
    // The whole text must be one optional sign and digits: blanks at either end, a second sign, a
    // fraction or a 0x prefix refuse it.
    for (const char* bad : {"", "abc", "1.0", " 1", "1 ", "+", "+-1", "0x10"}) EXPECT_FALSE(ParseDecimal(bad)) << bad;
    EXPECT_TRUE(IsHexText("0aF9"));
    // Empty text counts as hexadecimal, so a caller that needs at least one digit has to check for
    // that separately.
    EXPECT_TRUE(IsHexText(""));
    for (const char* bad : {"~", "01\r", "1 2", "G"}) EXPECT_FALSE(IsHexText(bad)) << bad;
}

}  // namespace
