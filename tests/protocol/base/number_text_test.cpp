#include "protocol/base/number_text.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ranvex::protocol::base {
namespace {

TEST(NumberText, FormatsShortestWithExponentRule) {
    struct Case {
        double v;
        std::string_view want;
    };
    const Case cases[] = {
        {100, "100"},
        {0.5, "0.5"},
        {123456, "123456"},
        {0.0001, "0.0001"},
        {1e6, "1e+06"},
        {1234567, "1.234567e+06"},
        {1e-5, "1e-05"},
        {50, "50"},
        {0, "0"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e21, "1e+21"},
        {1.5e-300, "1.5e-300"},
        {-1e100, "-1e+100"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(FormatNumber(c.v), c.want);
    }
}

TEST(NumberText, ParsesWholeTextsOnly) {
    struct Case {
        std::string_view text;
        std::optional<double> want;
    };
    const Case cases[] = {
        {"12", 12},
        {"-3.5", -3.5},
        {"+7", 7},
        {"1e3", 1000},
        {".5", 0.5},
        {"5.", 5},
        {"1e-400", 0},
        {"", std::nullopt},
        {"+", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1a", std::nullopt},
        {"ON", std::nullopt},
        {"+-1", std::nullopt},
        {"1e400", std::nullopt},
        {"-1e400", std::nullopt},
        {"nan(1)", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseNumber(c.text), c.want);
    }
    for (std::string_view special : {"NaN", "nan", "+NaN"}) EXPECT_TRUE(std::isnan(*ParseNumber(special)));
    EXPECT_EQ(*ParseNumber("Inf"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*ParseNumber("+Inf"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*ParseNumber("-Infinity"), -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace ranvex::protocol::base
