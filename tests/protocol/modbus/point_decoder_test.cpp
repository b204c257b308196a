/*
 * Feeds raw answer bytes, the address they start at and one point description to DecodePointValue,
 * then checks the outcome and text that come back. Rows with function 03 or 04 read the answer as
 * big-endian 16-bit registers, rows with 01 or 02 as packed coils. A point is located relative to
 * the base, and one that leaves the answer must come back as a failure outcome. The rows share no
 * mutable state, so their order does not matter.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/modbus/point_decoder.h"

namespace ranvex::protocol::modbus {
namespace {

TEST(PointDecoder, Table) {
    using O = DecodeOutcome;
    struct Case {
        std::string name;
        std::vector<uint8_t> answer;
        int64_t base;
        DecodePoint point;
        O outcome;
        std::string text;  // value; for failures checked only when not empty
    };
    // Bits count from 1 at the low end of the register and print highest first: 000C ends in 1100,
    // so bits 2 to 4 give 110.
    const std::vector<uint8_t> twelve{0x00, 0x0C};
    // Registers holding 1, 2 and 3. With base 10, start 11 and length 2 the high word comes first:
    // 2 * 65536 + 3 = 131075.
    const std::vector<uint8_t> three{0x00, 0x01, 0x00, 0x02, 0x00, 0x03};
    // Coils fill a byte from its low bit. With base 5, coil 13 has offset 8, which is bit 0 of the
    // second byte, so it reads 1.
    const std::vector<uint8_t> coils{0x05, 0x01};
    // The last two numbers of a point are its first bit and bit count. The field is cut from the
    // 16 binary digits, so first bit 1 with INT64_MAX bits would start at 16 - INT64_MAX, the
    // negative bound expected in the last row.
    const Case cases[] = {
        {"bits 3..4 of 000C", twelve, 0, {"03", 0, 1, 0, 3, 2}, O::Value, "11"},
        {"bit 1 of 000C", twelve, 0, {"03", 0, 1, 0, 1, 1}, O::Value, "0"},
        {"bit 3 of 000C", twelve, 0, {"04", 0, 1, 0, 3, 1}, O::Value, "1"},
        {"three bits from 2", twelve, 0, {"03", 0, 1, 0, 2, 3}, O::Value, "110"},
        {"top bit", twelve, 0, {"03", 0, 1, 0, 16, 1}, O::Value, "0"},
        {"bit beyond the bytes", twelve, 0, {"03", 0, 1, 0, 17, 1}, O::OutOfRange, ""},
        {"bits beyond the bytes", twelve, 0, {"03", 0, 1, 0, 16, 2}, O::OutOfRange, ""},
        {"data type 0 is signed", {0xFF, 0xFE}, 0, {"03", 0, 1, 0}, O::Value, "-2"},
        {"unknown data type", twelve, 0, {"03", 0, 1, 26}, O::BadType, "不支持当前的dataType数据类型: 26"},
        {"run shorter than its type", twelve, 0, {"03", 0, 1, 4}, O::OutOfRange, ""},
        {"offset into the answer", three, 10, {"03", 12, 1, 2}, O::Value, "3"},
        {"two registers", three, 10, {"03", 11, 2, 4}, O::Value, "131075"},
        {"beyond the answer", three, 10, {"03", 13, 1, 2}, O::OutOfRange, ""},
        {"partly beyond the answer", three, 10, {"03", 12, 2, 2}, O::OutOfRange, ""},
        {"length 0 reads one register", three, 10, {"03", 11, 0, 2}, O::Value, "2"},
        {"coil at base", coils, 5, {"01", 5, 1}, O::Value, "1"},
        {"coil off", coils, 5, {"01", 6, 1}, O::Value, "0"},
        {"coil 2", coils, 5, {"02", 7, 1}, O::Value, "1"},
        {"coil in second byte", coils, 5, {"01", 13, 1}, O::Value, "1"},
        {"coil length is one bit", coils, 5, {"01", 14, 4}, O::Value, "0"},
        {"coil beyond the answer", coils, 5, {"01", 21, 1}, O::NoCoilData, ""},
        // Offsets past the 64-bit range are out of range, not wrapped around.
        {"start far from base", three, INT64_MIN, {"03", INT64_MAX, 1, 2}, O::OutOfRange,
         "slice bounds out of range [36893488147419103230:36893488147419103232] with length 6"},
        {"start far before base", three, INT64_MAX, {"03", INT64_MIN, 1, 2}, O::OutOfRange,
         "slice bounds out of range [-36893488147419103230:-36893488147419103228] with length 6"},
        {"huge length", three, 0, {"03", 0, INT64_MAX, 2}, O::OutOfRange,
         "slice bounds out of range [0:18446744073709551614] with length 6"},
        {"coil far from base", coils, INT64_MIN, {"01", INT64_MAX, 1}, O::NoCoilData, ""},
        {"huge bit field", twelve, 0, {"03", 0, 1, 0, INT64_MAX, INT64_MAX}, O::OutOfRange, ""},
        {"bit field longer than the range", twelve, 0, {"03", 0, 1, 0, 1, INT64_MAX}, O::OutOfRange,
         "slice bounds out of range [-9223372036854775791:16] with length 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = DecodePointValue(c.answer, c.base, c.point);
        // Text holds either the value or the failure message, so printing it explains an
        // unexpected outcome.
        EXPECT_EQ(got.Outcome, c.outcome) << got.Text;
        if (!c.text.empty()) {
            EXPECT_EQ(got.Text, c.text);
        }
    }
}

}  // namespace
}  // namespace ranvex::protocol::modbus
