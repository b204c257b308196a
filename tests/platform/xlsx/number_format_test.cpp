#include "platform/xlsx/number_format.h"

#include <gtest/gtest.h>

namespace {

using ranvex::platform::xlsx::FormatNumber;
using ranvex::platform::xlsx::NumberFormat;

TEST(NumberFormat, TwoDecimalsRoundHalfAwayFromZeroAsDisplayed) {
    struct Case {
        const char* stored;
        NumberFormat format;
        const char* want;
    };
    const Case cases[] = {
        {"0.125", NumberFormat::Fixed2, "0.13"},
        {"-0.125", NumberFormat::Fixed2, "-0.13"},
        {"1.005", NumberFormat::Fixed2, "1.01"},
        {"2.675", NumberFormat::Fixed2, "2.68"},
        {"9.995", NumberFormat::Fixed2, "10.00"},
        {"99.999", NumberFormat::Fixed2, "100.00"},
        {"1234567.891", NumberFormat::Fixed2, "1234567.89"},
        {"12", NumberFormat::Fixed2, "12.00"},
        {"0.0001", NumberFormat::Fixed2, "0.00"},
        {"-0.001", NumberFormat::Fixed2, "0.00"},
        {"0.005", NumberFormat::Fixed2, "0.01"},
        {"-1234567.895", NumberFormat::Grouped2, "-1,234,567.90"},
        {"2.5", NumberFormat::Integer, "3"},
        {"-2.5", NumberFormat::Integer, "-3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(FormatNumber(c.stored, c.format), c.want);
    }
    EXPECT_EQ(FormatNumber("1E+300", NumberFormat::Fixed2).size(), 304u);
}

}  // namespace
