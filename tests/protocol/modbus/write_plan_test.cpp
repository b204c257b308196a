/*
 * Feeds device writes to PlanDeviceWrites and compares the resulting plan as text. Rows build
 * points with pt, sometimes add formulas with withFormula, and pass them with the slave text and
 * fakeFormula. show then renders the planned requests in order, so one string pins function,
 * address, quantity, payload and sequence, while the collected lines are compared as they stand. A
 * second test covers the packing of coil text into bytes.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/modbus/write_plan.h"

namespace ranvex::protocol::modbus {
namespace {

// Formula stand-in: "on->1" maps the text on to 1, "fail" fails, anything else echoes.
Result<std::string> fakeFormula(std::string_view formula, std::string_view value) {
    if (formula == "fail") return Fail("SyntaxError");
    // Both arms of the conditional become string_view, and the outer std::string copies the text
    // so the result does not point into the caller's value.
    if (formula == "on->1") return std::string(value == "on" ? "1" : value);
    return std::string(formula) + ":" + std::string(value);
}

// Two lowercase digits per byte, high half first: the bytes 0xff 0x00 give "ff00", and an empty
// vector gives "".
std::string hex(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s.push_back(d[x >> 4]);
        s.push_back(d[x & 15]);
    }
    return s;
}

std::string show(const std::vector<WriteDataVo>& vos) {
    std::string s;
    for (const auto& v : vos) {
        // A function 15 request shows its coil text, so its Data is not compared here. Other
        // functions show Data in hex. Three coils from address 5 read "[15 s1 @5 q3 110]".
        s += "[" + v.Function + " s" + std::to_string(v.SlaveId) + " @" + std::to_string(v.Address) + " q" +
             std::to_string(v.Quantity) + " " + (v.Function == "15" ? v.CoilValStr : hex(v.Data)) + "]";
    }
    return s;
}

// Leaves both formulas unset; rows that need one wrap the result in withFormula.
WritePoint pt(std::string code, std::string fn, int64_t start, int64_t length, int64_t dataType = 2,
              bool separate = false) {
    WritePoint p;
    p.Code = std::move(code);
    p.Function = std::move(fn);
    p.Start = start;
    p.Length = length;
    p.DataType = dataType;
    p.ReadSeparately = separate;
    return p;
}

WritePoint withFormula(WritePoint p, std::string write, std::string read = "") {
    p.WriteValueFormula = std::move(write);
    p.ValueFormula = std::move(read);
    return p;
}

// Fits only device D1 and a point coded p. A row appends the type number and the rest of the line.
const std::string P = "设备(code=D1)下点位(code=p)写入数据数据按照数据类型配置dataType=";

TEST(WritePlan, Table) {
    using Sel = std::vector<std::pair<WritePoint, std::string>>;
    struct Case {
        std::string name;
        // Parsed as a number by the planner: "+7" becomes 7 and "0" stays 0, while "257" and "x"
        // are refused. The refusal is logged for each point whose value converted, so in the "x"
        // row point b logs its bad value "y" instead.
        std::string slave;
        Sel selected;
        std::string requests;
        // Every expected line ends in a newline, and their order counts.
        std::string lines;
    };
    // Merging goes by address, not by the order given. Registers at 20, 11 and 10 become a run
    // from 10 and a single at 20: 65538 is 0x00010002 and fills 11 and 12, so the run is 0001 0001
    // 0002 with quantity 3. A coil takes one address whatever its Length, so coils at 5 and 7 stay
    // apart. Type 20 swaps the words: "12345678" is sent as 56781234.
    const Case cases[] = {
        {"coil point as multiple", "1", {{pt("p", "01", 4, 1), "1"}}, "[15 s1 @4 q1 1]", ""},
        {"separate coil point", "1", {{pt("p", "01", 4, 1, 2, true), "1"}}, "[05 s1 @4 q1 ff00]", ""},
        {"coil off", "1", {{pt("p", "05", 4, 1), "0"}}, "[05 s1 @4 q1 0000]", ""},
        {"coils 5 6 7 merge",
         "1",
         {{pt("a", "01", 5, 1), "1"}, {pt("b", "01", 6, 1), "1"}, {pt("c", "01", 7, 1), "0"}},
         "[15 s1 @5 q3 110]",
         ""},
        {"coil length does not stretch the run",
         "1",
         {{pt("a", "01", 5, 2), "1"}, {pt("b", "01", 7, 1), "1"}},
         "[15 s1 @5 q1 1][15 s1 @7 q1 1]",
         ""},
        {"registers merge by address",
         "3",
         {{pt("a", "03", 20, 1), "7"}, {pt("b", "03", 11, 2, 4), "65538"}, {pt("c", "03", 10, 1), "1"}},
         "[16 s3 @10 q3 000100010002][16 s3 @20 q1 0007]",
         ""},
        {"quantity from the payload",
         "1",
         {{pt("a", "03", 10, 1, 4), "65538"}, {pt("b", "03", 11, 1), "9"}},
         "[16 s1 @10 q2 00010002][16 s1 @11 q1 0009]",
         ""},
        {"singles first, then runs",
         "1",
         {{pt("a", "03", 1, 1), "1"}, {pt("b", "06", 9, 1), "2"}, {pt("c", "01", 0, 1), "1"}},
         "[06 s1 @9 q1 0002][15 s1 @0 q1 1][16 s1 @1 q1 0001]",
         ""},
        {"no wrap past the last address",
         "1",
         {{pt("a", "03", 65535, 1), "1"}, {pt("b", "03", 0, 1), "2"}},
         "[16 s1 @0 q1 0002][16 s1 @65535 q1 0001]",
         ""},
        {"broadcast only when given", "0", {{pt("p", "06", 1, 1), "5"}}, "[06 s0 @1 q1 0005]", ""},
        {"signed slave text", "+7", {{pt("p", "06", 1, 1), "5"}}, "[06 s7 @1 q1 0005]", ""},
        {"slave 257 refused", "257", {{pt("p", "06", 1, 1), "5"}}, "", "从机地址转换失败，slaveId:257\n"},
        {"slave x once per converted point",
         "x",
         {{pt("a", "06", 1, 1), "5"}, {pt("b", "06", 2, 1), "y"}, {pt("c", "05", 3, 1), "1"}},
         "",
         "从机地址转换失败，slaveId:x\n设备(code=D1)下点位(code=b)写入数据数据按照数据类型配置dataType=2进行数据转换时发生异常\n"
         "从机地址转换失败，slaveId:x\n"},
        {"no point", "1", {}, "", "设备(code=D1)写入数据数据时没有找到对应的点位配置\n"},
        {"not writable",
         "1",
         {{pt("p", "02", 1, 1), "1"}, {pt("q", "04", 1, 1), "1"}, {pt("r", "3", 1, 1), "1"}},
         "",
         "功能码异常，无法写入数据，deviceCode=D1, pointCode:p\n功能码异常，无法写入数据，deviceCode=D1, pointCode:q\n"
         "功能码异常，无法写入数据，deviceCode=D1, pointCode:r\n"},
        {"coil value 2", "1", {{pt("p", "05", 1, 1), "2"}}, "",
         "设备(code=D1)下点位(code=p)要写入的值不合法，值应为0或1，当前值为2\n"},
        {"coil value empty", "1", {{pt("p", "01", 1, 1), ""}}, "",
         "设备(code=D1)下点位(code=p)要写入的值不合法，值应为0或1，当前值为\n"},
        {"write formula makes on acceptable", "1", {{withFormula(pt("p", "05", 1, 1), "on->1"), "on"}},
         "[05 s1 @1 q1 ff00]", ""},
        {"read formula when no write formula", "1", {{withFormula(pt("p", "05", 1, 1), "", "on->1"), "on"}},
         "[05 s1 @1 q1 ff00]", ""},
        {"write formula before read formula", "1", {{withFormula(pt("p", "05", 1, 1), "on->1", "fail"), "on"}},
         "[05 s1 @1 q1 ff00]", ""},
        {"formula fails", "1", {{withFormula(pt("p", "06", 1, 1), "fail"), "1"}}, "",
         "设备(code=D1)下点位(code=p)写入数据数据使用公式fail进行格式化时发生异常\n"},
        {"type 0 reads as 3", "1", {{pt("p", "06", 1, 1, 0), "abc"}}, "", P + "3进行数据转换时发生异常\n"},
        {"06 takes no 4-byte value", "1", {{pt("p", "06", 1, 1, 4), "65538"}}, "", P + "4进行数据转换时发生异常\n"},
        {"06 empty text writes zero", "1", {{pt("p", "06", 1, 1, 18), ""}}, "[06 s1 @1 q1 ]", ""},
        {"06 one byte refused", "1", {{pt("p", "06", 1, 1, 18), "A"}}, "", P + "18进行数据转换时发生异常\n"},
        {"16 text of whole registers", "1", {{pt("p", "16", 1, 1, 18), "ABCD"}}, "[16 s1 @1 q2 41424344]", ""},
        {"16 odd text refused", "1", {{pt("p", "16", 1, 1, 18), "ABC"}}, "", P + "18进行数据转换时发生异常\n"},
        {"16 empty text refused", "1", {{pt("p", "16", 1, 1, 18), ""}}, "", P + "18进行数据转换时发生异常\n"},
        {"bcd 16 too long", "1", {{pt("p", "06", 1, 1, 16), "12345"}}, "",
         P + "16进行数据转换时发生异常, TWO_BYTE_BCD类型的值应为小于等于4位的数字\n"},
        {"bcd 16 bad pair", "1", {{pt("p", "06", 1, 1, 16), "12a4"}}, "",
         P + "16进行数据转换时发生异常, 要写入的值应为小于等于4位的数字\n"},
        {"bcd 20 too long", "1", {{pt("p", "16", 1, 2, 20), "123456789"}}, "",
         P + "20进行数据转换时发生异常, 此dataType类型的值应为小于等于8位的数字\n"},
        {"bcd 17 bad pair", "1", {{pt("p", "16", 1, 2, 17), "1a"}}, "",
         P + "17进行数据转换时发生异常, 要写入的值应为小于等于8位的数字\n"},
        {"bcd 20 written", "1", {{pt("p", "16", 1, 2, 20), "12345678"}}, "[16 s1 @1 q2 56781234]", ""},
        {"unsupported type", "1", {{pt("p", "06", 1, 1, 26), "1"}}, "",
         "设备(code=D1)下点位(code=p)写入数据数据时不支持按照dataType=26进行数据转换\n"},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message; the EXPECT checks let the remaining rows run.
        SCOPED_TRACE(c.name);
        // The device code is fixed because the expected lines contain D1.
        auto got = PlanDeviceWrites("D1", c.slave, c.selected, fakeFormula);
        EXPECT_EQ(show(got.Requests), c.requests);
        EXPECT_EQ(got.Lines, c.lines);
    }
}

// The first character lands in the lowest bit: "110" is binary 011, so 03. Eight characters fill a
// byte, so the ninth opens a second one: "000000001" gives 00 01.
TEST(WritePlan, CoilBytes) {
    EXPECT_EQ(hex(CoilBytes("110")), "03");
    EXPECT_EQ(hex(CoilBytes("1")), "01");
    EXPECT_EQ(hex(CoilBytes("000000001")), "0001");
    EXPECT_EQ(hex(CoilBytes("")), "");
}

}  // namespace
}  // namespace ranvex::protocol::modbus
