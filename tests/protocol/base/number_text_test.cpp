/*
 * Checks the conversion between doubles and text in both directions. One table pins the exact text
 * FormatNumber writes, including the switch to exponent form. ParseNumber is compared with strtod
 * over generated decimals, and a second table fixes which texts it takes and which it answers with
 * nullopt.
 */
#include "protocol/base/number_text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <limits>

#include <gtest/gtest.h>

namespace ranvex::protocol::base {
namespace {

TEST(NumberText, FormatsShortestWithExponentRule) {
    struct Case {
        double v;
        std::string_view want;
    };
    // Plain form holds for decimal exponents from -4 to 5, so 0.0001 and 123456 stay plain while
    // 1e-5 and 1e6 switch. The exponent carries a sign and at least two digits.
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

// Plain decimal texts (the values decoders write) read exactly as the general reader reads
// them, at every digit count and point position around the short path's limits.
TEST(NumberText, PlainDecimalsReadAsTheGeneralReaderDoes) {
    // A fixed seed gives the same texts on every run, so a failure repeats.
    std::uint64_t state = 12345;
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of a generator modulo 2^64 repeat with short periods, and the small
        // remainders taken below would expose them.
        return state >> 11;
    };
    for (int n = 0; n < 200000; ++n) {
        const int digits = 1 + static_cast<int>(next() % 18);
        std::string text;
        for (int i = 0; i < digits; ++i) text.push_back(static_cast<char>('0' + next() % 10));
        const int point = static_cast<int>(next() % (digits + 1));
        // A point at either end is left out: with 3 digits, 1 and 2 give forms like 1.23 and 12.3,
        // while 0 and 3 leave an integer.
        if (point > 0 && point < digits) text.insert(static_cast<std::size_t>(point), ".");
        if (next() % 4 == 0) text.insert(0, "-");
        SCOPED_TRACE(text);
        auto got = ParseNumber(text);
        ASSERT_TRUE(got.has_value());
        const double want = std::strtod(text.c_str(), nullptr);
        ASSERT_EQ(*got, want);
        // Equality treats -0.0 and 0.0 as the same, so a text such as "-0" needs its sign checked
        // apart.
        ASSERT_EQ(std::signbit(*got), std::signbit(want));
    }
}

TEST(NumberText, ParsesWholeTextsOnly) {
    struct Case {
        std::string_view text;
        std::optional<double> want;
    };
    // Out of range is not symmetric: 1e-400 underflows to 0 and is accepted, 1e400 overflows and
    // is refused.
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
    // NaN equals nothing, itself included, so it cannot sit in the table above.
    for (std::string_view special : {"NaN", "nan", "+NaN"}) EXPECT_TRUE(std::isnan(*ParseNumber(special)));
    EXPECT_EQ(*ParseNumber("Inf"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*ParseNumber("+Inf"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*ParseNumber("-Infinity"), -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace ranvex::protocol::base
