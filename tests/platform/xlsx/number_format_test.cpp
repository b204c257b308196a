#include "platform/xlsx/number_format.h"

#include <gtest/gtest.h>

namespace {

using ranvex::platform::xlsx::FormatNumber;
using ranvex::platform::xlsx::NumberFormat;

// Cases the displayed-text fixture cannot hold: stored texts that are not numbers, values
// no date shows, codes that end early.
TEST(NumberFormat, EdgesOutsideTheFixture) {
    struct Case {
        const char* stored;
        const char* code;
        const char* want;
    };
    const Case cases[] = {
        {"abc", "0.00", "abc"},
        {"", "0", ""},
        {"1e999", "0", "1e999"},
        {"+12", "0000", "0012"},
        {"-1", "yyyy-mm-dd", "-1"},           // before the first date: the number
        {"2958466", "yyyy-mm-dd", "2958466"},  // after 9999-12-31
        {"-5", "0;", ""},                      // an empty negative section
        {"5", "[<0]\"neg\"", "5"},             // no section for it: General
        {"7", "\"x\"", "x"},
        {"0.5", "# ?/?", " 1/2"},
        {"1.999", "# ?/?", "2    "},
        {"1e20", "?/?", "100000000000000000000/1"},
        {"0.14159265", "# ????" "?/?????", " 13901/98176"},  // "??/" would be a trigraph
        {"12", "GENERAL", "12"},
        {"45000", "yyyy\\-mm\\-dd", "2023-03-15"},
        {"0.5", "h \"o'clock\" AM/PM", "12 o'clock PM"},
        {"0.25", "hh:mm am/pm", "06:00 am"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " as " + c.code);
        EXPECT_EQ(FormatNumber(c.stored, NumberFormat::Code(c.code)), c.want);
    }
    EXPECT_EQ(FormatNumber("1E+300", NumberFormat::Builtin(2)).size(), 304u);
    EXPECT_EQ(FormatNumber("3.14159", NumberFormat::Builtin(30)), "3.14159");  // no code of its own
    EXPECT_EQ(NumberFormat::Code("0;-0;0;\"<\"@\">\"").Text("a"), "<a>");
    EXPECT_EQ(NumberFormat().Text("a"), "a");
}

}  // namespace
