/*
 * Checks the conversion between register bytes and text for the numeric data type codes, in both
 * directions. Fixed tables pin the byte order, the text form and the kind of failure for chosen
 * codes; a random round trip then runs over the whole of kDataTypes, and a Python script supplies
 * expected bytes computed apart from this code. Byte runs are compared as hex strings, so a failed
 * expectation prints readable bytes.
 */
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/modbus/data_encoder.h"
#include "protocol/modbus/data_parser.h"
#include "protocol/modbus/data_type.h"
#include "support/peer.h"

namespace ranvex::protocol::modbus {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes two lower-case digits per byte, high nibble first, so 0x3F gives "3f". Expected strings
// must be lower case too, as they are compared as text.
std::string hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s.push_back(d[x >> 4]);
        s.push_back(d[x & 15]);
    }
    return s;
}

// Reads two digits at a time; a last unpaired digit is dropped, and a pair that does not start
// with a hex digit makes stoi throw.
Bytes unhex(std::string_view s) {
    Bytes b;
    for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return b;
}

TEST(DataType, DecodesEveryCode) {
    struct Case {
        int code;
        Bytes run;
        std::string want;
    };
    // Codes of the same width differ in byte and word order. The value 65538 is 0x00010002: code 4
    // reads it from 00 01 00 02, code 24 from 02 00 01 00 with all bytes reversed, and code 34
    // from 01 00 02 00 with the bytes swapped inside each word. Code 6 takes the low word first,
    // so 00 01 00 02 is 0x00020001, or 131073. In the BCD rows only the first byte read drops its
    // leading zero: 00 00 12 34 gives "0", "00", "12", "34", joined to "0001234".
    const Case cases[] = {
        {2, {0x12, 0x34}, "4660"},
        {2, {0x12, 0x34, 0x56}, "4660"},  // bytes past the size are ignored
        {3, {0xFF, 0xFE}, "-2"},
        {4, {0x00, 0x01, 0x00, 0x02}, "65538"},
        {5, {0xFF, 0xFF, 0xFF, 0xFE}, "-2"},
        {6, {0x00, 0x01, 0x00, 0x02}, "131073"},
        {7, {0xFF, 0xFE, 0xFF, 0xFF}, "-2"},
        {8, {0x4C, 0xEB, 0x79, 0xA3}, "123456790"},
        {9, {0x00, 0x00, 0x3F, 0xC0}, "1.5"},
        {10, {0x01, 0, 0, 0, 0, 0, 0, 0}, "1"},
        {10, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "18446744073709551615"},
        {11, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "-2"},
        {12, {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07}, "72623859790382856"},
        {13, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF}, "-2"},
        {14, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, "1.5"},
        {15, {0xF8, 0x3F, 0, 0, 0, 0, 0, 0}, "1.5"},
        {16, {0x01, 0x23}, "123"},
        {16, {0x00, 0x00}, "000"},
        {16, {0x0A, 0xFF}, "000"},  // nibbles above 9 count as 0
        {17, {0x00, 0x00, 0x12, 0x34}, "0001234"},
        {18, {0x41, 0x42, 0x00, 0x43}, std::string("AB\0C", 4)},
        {19, {0x41, 0x42, 0x00, 0x43}, "AB"},
        {19, {0x00, 0x41}, ""},
        {19, {0x41, 0x42}, "AB"},
        {20, {0x56, 0x78, 0x12, 0x34}, "12345678"},
        {21, {0x00, 0x00, 0xC0, 0x3F}, "1.5"},
        {22, {0x12, 0x34}, "13330"},
        {23, {0xFE, 0xFF}, "-2"},
        {24, {0x02, 0x00, 0x01, 0x00}, "65538"},
        {25, {0xFE, 0xFF, 0xFF, 0xFF}, "-2"},
        {34, {0x01, 0x00, 0x02, 0x00}, "65538"},
        {35, {0xC0, 0x3F, 0x00, 0x00}, "1.5"},
        {36, {0, 0, 0, 0, 0, 0, 0x3F, 0xF8}, "1.5"},
        {37, {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, "1.5"},
        // float texts: positional, shortest round trip, specials
        {37, {0x44, 0x4B, 0x1A, 0xE4, 0xD6, 0xE2, 0xEF, 0x50}, "1000000000000000000000"},
        {37, {0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}, "0.1"},
        {8, {0x33, 0xD6, 0xBF, 0x95}, "0.0000001"},
        {8, {0x42, 0xC8, 0x00, 0x00}, "100"},
        {8, {0xC2, 0xF6, 0xE9, 0x79}, "-123.456"},
        {8, {0x7F, 0xC0, 0x00, 0x00}, "NaN"},
        {8, {0x7F, 0x80, 0x00, 0x00}, "+Inf"},
        {37, {0xFF, 0xF0, 0, 0, 0, 0, 0, 0}, "-Inf"},
        {8, {0x80, 0x00, 0x00, 0x00}, "-0"},
        {8, {0x00, 0x00, 0x00, 0x00}, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + " run " + hex(c.run));
        auto got = BytesToString(c.run, c.code);
        // A failed ASSERT leaves the whole test, so the rows after it are not tried.
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(*got, c.want);
    }
}

TEST(DataType, DecodeFailures) {
    // Eight bytes are enough for the fixed-size codes in the tables, so here only the code itself
    // can be the cause of the failure.
    for (int code : {0, 1, 26, 33, 38, -1}) {
        SCOPED_TRACE(code);
        auto got = BytesToString(Bytes{0, 0, 0, 0, 0, 0, 0, 0}, code);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, ErrorKind::NotFound);
        EXPECT_EQ(got.error().message, "不支持当前的dataType数据类型: " + std::to_string(code));
    }
    // A run shorter than its code is an out-of-range access, told apart from a bad code.
    for (auto [code, size] : {std::pair{4, 2}, {37, 6}, {16, 1}, {2, 0}}) {
        SCOPED_TRACE(code);
        auto got = BytesToString(Bytes(static_cast<size_t>(size), 0x11), code);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().kind, ErrorKind::Invalid);
    }
}

// The flag drops the leading zero of a byte but keeps at least one digit, so 0x00 still gives "0".
// In 0xB7 the high nibble is 11, which counts as 0 and gives "07".
TEST(DataType, BcdNibbles) {
    EXPECT_EQ(bcdNibbleToString(0x05, true), "5");
    EXPECT_EQ(bcdNibbleToString(0x05, false), "05");
    EXPECT_EQ(bcdNibbleToString(0x00, true), "0");
    EXPECT_EQ(bcdNibbleToString(0x98, true), "98");
    EXPECT_EQ(bcdNibbleToString(0xB7, false), "07");
}

TEST(DataType, Encodes) {
    struct Case {
        std::string_view text;
        int code;
        std::string want;  // hex of the run
    };
    // Signed codes accept a leading plus, while the failure table below refuses it for unsigned
    // code 2. BCD text is padded with zeros on the left to the full width before it is packed:
    // "123" becomes 0123, and empty text becomes 0000. Code 20 then swaps the words, so "12345678"
    // is laid out as 56 78 12 34.
    const Case cases[] = {
        {"65535", 2, "ffff"},
        {"007", 2, "0007"},
        {"+5", 3, "0005"},
        {"-32768", 3, "8000"},
        {"-2", 23, "feff"},
        {"131073", 6, "00010002"},
        {"4294967295", 24, "ffffffff"},
        {"-2147483648", 25, "00000080"},
        {"65538", 34, "01000200"},
        {"18446744073709551615", 10, "ffffffffffffffff"},
        {"-9223372036854775808", 13, "0080000000000000"},
        {"1.5", 8, "3fc00000"},
        {"1.5", 9, "00003fc0"},
        {"1.5", 21, "0000c03f"},
        {"1.5", 35, "c03f0000"},
        {"1.5", 37, "3ff8000000000000"},
        {"1.5", 14, "000000000000f83f"},
        {"1.5", 36, "0000000000003ff8"},
        {"1.5", 15, "f83f000000000000"},
        {"+1.5", 8, "3fc00000"},
        {".5", 8, "3f000000"},
        {"5.", 8, "40a00000"},
        {"15E-1", 8, "3fc00000"},
        {"0x1.8p0", 8, "3fc00000"},
        {"-0X1P-1", 37, "bfe0000000000000"},
        {"3.4028235e38", 8, "7f7fffff"},
        {"1e-50", 8, "00000000"},      // underflow rounds to zero
        {"-1e-400", 37, "8000000000000000"},
        {"inf", 8, "7f800000"},
        {"-Infinity", 8, "ff800000"},
        {"+INF", 37, "7ff0000000000000"},
        {"123", 16, "0123"},
        {"5", 16, "0005"},
        {"", 16, "0000"},
        {"1234", 17, "00001234"},
        {"12345678", 20, "56781234"},
        {"", 18, ""},
        {"AB", 19, "4142"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " code " + std::to_string(c.code));
        auto got = StringToBytes(c.text, c.code);
        ASSERT_TRUE(got.has_value()) << got.error().message;
        EXPECT_EQ(hex(*got), c.want);
    }
    // NaN has many bit patterns, so the result is checked by decoding it again instead of against
    // fixed bytes.
    auto nan = StringToBytes("nAn", 8);
    ASSERT_TRUE(nan.has_value());
    EXPECT_EQ(BytesToString(*nan, 8).value(), "NaN");
}

TEST(DataType, EncodeFailures) {
    struct Case {
        std::string_view text;
        int code;
        EncodeFailure want;
    };
    // The integer rows sit one step outside each range, such as 65536 for code 2 and 32768 for
    // code 3. A float too large for its width is refused, unlike one too small, which becomes
    // zero. The BCD length limit counts bytes: the five-byte text is too long although it has only
    // three characters.
    const Case cases[] = {
        {"65536", 2, EncodeFailure::Unreadable},
        {"-1", 2, EncodeFailure::Unreadable},
        {"+1", 2, EncodeFailure::Unreadable},
        {"", 2, EncodeFailure::Unreadable},
        {" 1", 2, EncodeFailure::Unreadable},
        {"18446744073709551616", 10, EncodeFailure::Unreadable},
        {"32768", 3, EncodeFailure::Unreadable},
        {"-32769", 3, EncodeFailure::Unreadable},
        {"+-5", 3, EncodeFailure::Unreadable},
        {"-", 3, EncodeFailure::Unreadable},
        {"abc", 3, EncodeFailure::Unreadable},
        {"9223372036854775808", 11, EncodeFailure::Unreadable},
        {"1e39", 8, EncodeFailure::Unreadable},
        {"-1e309", 37, EncodeFailure::Unreadable},
        {"0x1p200", 8, EncodeFailure::Unreadable},
        {"0x1.8", 8, EncodeFailure::Unreadable},  // hexadecimal needs its exponent
        {"+nan", 8, EncodeFailure::Unreadable},
        {"1.5x", 8, EncodeFailure::Unreadable},
        {"1e", 8, EncodeFailure::Unreadable},
        {".", 8, EncodeFailure::Unreadable},
        {"", 8, EncodeFailure::Unreadable},
        {"infinit", 8, EncodeFailure::Unreadable},
        {"12345", 16, EncodeFailure::BcdTooLong},
        {"123456789", 17, EncodeFailure::BcdTooLong},
        {"123456789", 20, EncodeFailure::BcdTooLong},
        {"\xC3\xA9\xC3\xA9\x31", 16, EncodeFailure::BcdTooLong},  // 5 bytes
        {"12a4", 16, EncodeFailure::BcdPairUnreadable},
        {"+5", 16, EncodeFailure::BcdPairUnreadable},
        {"\xC3\xA9\x31", 16, EncodeFailure::BcdPairUnreadable},  // 2 characters padded to 4
        {"1", 26, EncodeFailure::Unsupported},
        {"1", 0, EncodeFailure::Unsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " code " + std::to_string(c.code));
        auto got = StringToBytes(c.text, c.code);
        // The streamed hex(*got) is evaluated only when the assertion fails, which is when got
        // holds a value.
        ASSERT_FALSE(got.has_value()) << hex(*got);
        EXPECT_EQ(got.error().failure, c.want);
    }
}

// Decoding random runs and encoding the text again gives the same run.
TEST(DataType, RandomRoundTrip) {
    // The fixed seed gives the same runs each time, so a failure can be repeated.
    std::mt19937_64 rng(20261216);
    for (const auto& t : kDataTypes) {
        SCOPED_TRACE(t.code);
        for (int i = 0; i < 500; ++i) {
            // A size of 0 marks a code without a fixed length; those get 0 to 8 bytes.
            Bytes run(t.bytes == 0 ? rng() % 9 : static_cast<size_t>(t.bytes));
            for (auto& b : run) {
                b = static_cast<uint8_t>(rng());
                // Nibbles above 9 decode as 0 and could not come back, so each is reduced to a
                // decimal digit first: 0xB7 becomes 0x17.
                if (t.kind == ValueKind::Bcd) b = static_cast<uint8_t>(((b >> 4) % 10) << 4 | (b & 15) % 10);
                // Such text ends at the first zero byte, so 41 00 42 would decode to "A" and come
                // back as one byte.
                if (t.kind == ValueKind::TextToZero && b == 0) b = 1;
            }
            auto text = BytesToString(run, t.code);
            ASSERT_TRUE(text.has_value());
            if (*text == "NaN") continue;  // payload bits are not kept
            auto back = StringToBytes(*text, t.code);
            ASSERT_TRUE(back.has_value()) << *text << ": " << back.error().message;
            EXPECT_EQ(hex(*back), hex(run)) << *text;
        }
    }
}

// pymodbus's payload builder lays out the same values independently of our table.
TEST(DataType, MatchesPymodbusPayloadBuilder) {
    // Error output is merged into the pipe, so that a failing script's message ends up in out and
    // is shown below.
    std::string cmd = "/usr/bin/python3 " RANVEX_TEST_SOURCE_DIR "/protocol/modbus/payload_oracle.py 11 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // The output has been read to its end before this wait; a script blocked on a full pipe would
    // otherwise never exit.
    int rc = pclose(p);
    RANVEX_REQUIRE_PEER(rc == 0) << "pymodbus not usable: " << out;

    std::istringstream lines(out);
    std::string line;
    int rows = 0;
    while (std::getline(lines, line)) {
        // Each row is code, value and hex, separated by tabs. Searching from both ends lets the
        // value contain tabs itself. For a row of 8, 1.5 and 3fc00000 the tabs are at 1 and 5, so
        // the value is the three characters from position 2.
        auto t1 = line.find('\t'), t2 = line.rfind('\t');
        int code = std::stoi(line.substr(0, t1));
        std::string value = line.substr(t1 + 1, t2 - t1 - 1);
        std::string want = line.substr(t2 + 1);
        SCOPED_TRACE(line);
        auto run = StringToBytes(value, code);
        ASSERT_TRUE(run.has_value()) << run.error().message;
        EXPECT_EQ(hex(*run), want);
        auto text = BytesToString(unhex(want), code);
        ASSERT_TRUE(text.has_value());
        // The same float can be written in several ways, so its text is not compared; encoding the
        // decoded text again, below, checks it by its bytes.
        if (FindDataType(code)->kind != ValueKind::Float) {
            EXPECT_EQ(*text, value);
        }
        EXPECT_EQ(hex(StringToBytes(*text, code).value()), want);
        ++rows;
    }
    // Without a minimum, a script that printed little or nothing would let the test pass with
    // hardly a comparison made.
    EXPECT_GT(rows, 150);
}

}  // namespace
}  // namespace ranvex::protocol::modbus
