#include "platform/duktape/arith_eval.h"

#include <gtest/gtest.h>

#include "platform/duktape/js_runtime.h"

namespace ranvex::platform::duktape {
namespace {

// Every accepted program is also run by the interpreter: the two must agree.
TEST(ArithEval, AgreesWithTheInterpreter) {
    struct Case {
        std::string_view program;
        std::string_view want;
    };
    const Case cases[] = {
        {"123*0.1", "12.3"},
        {"(12-4)/16*100", "50"},
        {"5>0?1:0", "1"},
        {"Math.round(12.34*10)/10", "12.3"},
        {"0.1+0.2", "0.30000000000000004"},
        {"-0", "0"},
        {"1/-0", "-Infinity"},
        {"0/0", "NaN"},
        {"1e15*1e6", "1e+21"},
        {"1e15*1e5", "100000000000000000000"},
        {"123456789012345*1000000", "123456789012345000000"},
        {"1e-7", "1e-7"},
        {"1.5e-7", "1.5e-7"},
        {"0.000001", "0.000001"},
        {"-5%3", "-2"},
        {"5.5%-2", "1.5"},
        {"5%Infinity", "5"},
        {"Math.round(-2.5)", "-2"},
        {"Math.round(2.5)", "3"},
        {"1/Math.round(-0.4)", "-Infinity"},
        {"~~4294967297.5", "1"},
        {"-1>>>0", "4294967295"},
        {"1<<31", "-2147483648"},
        {"-7>>1", "-4"},
        {"2>1", "true"},
        {"1===true", "false"},
        {"1==true", "true"},
        {"1<2<3", "true"},
        {"NaN||3", "3"},
        {"0&&1", "0"},
        {"true+true", "2"},
        {"Math.max()", "-Infinity"},
        {"1/Math.min(0,-0)", "-Infinity"},
        {"Math.max(1,NaN,3)", "NaN"},
        {"Math.pow(1,Infinity)", "NaN"},
        {"Math.pow(-0,-3)", "-Infinity"},
        {"Math.abs()", "NaN"},
        {"Math.sqrt(2)*Math.PI", "4.442882938158366"},
        {"0x1F*2", "62"},
        {".5+5.", "5.5"},
        {"(1, 2)", "2"},
        {"1?0?2:3:4", "3"},
        {"  12.3 * 10 ;\n", "123"},
        {"1\n-2", "-1"},
        {"Math . floor ( -1.5 )", "-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto ours = EvaluateArithmetic(c.program);
        ASSERT_TRUE(ours.has_value());
        EXPECT_EQ(ours->text, c.want);
        auto theirs = platform::duktape::RunProgram(c.program, {std::chrono::seconds(10), 16u << 20});
        ASSERT_TRUE(theirs.has_value()) << theirs.error().message;
        EXPECT_EQ(ours->text, theirs->text);
        EXPECT_EQ(ours->truthy, theirs->truthy);
    }
}

// Programs outside the grammar, or whose numbers the interpreter reads or writes by
// digits of its own, are left to it.
TEST(ArithEval, RefusesWhatItCannotMatch) {
    const std::string deep = std::string(80, '(') + "1" + std::string(80, ')');
    const std::string_view refused[] = {
        "",  "ON*2", "x=1", "2**3", "012", "08", "'1'+2", "Math.random()", "Math.PI()", "Math.abs", "1/*c*/+2",
        "1//c", "1 <!-- 2", "1\n2", "1;2", "Math.max(1,)", "1--1", "a.b", "void 0", "typeof 1", "null+1", "1e",
        "0x", "3in", "1.5.3",
        // Half-way between two shortest texts: the interpreter rounds up, correct rounding to even.
        "1863013039582.28125", "Math.pow(2,-25)",
        // Literals the interpreter reads a unit off (large ones, exact half-way ones, which it
        // rounds up), results it writes a digit off.
        "274137304376902800", "12345678901234567890123", "Math.pow(2,-1010)", "7555626022750884.5",
        deep,
    };
    for (auto program : refused) {
        SCOPED_TRACE(program);
        EXPECT_FALSE(EvaluateArithmetic(program).has_value());
    }
}

}  // namespace
}  // namespace ranvex::platform::duktape
