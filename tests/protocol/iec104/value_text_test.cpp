/*
 * Checks the exact text ValueText gives for boolean, double point, 16-bit and float values, using
 * one table of named cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol/iec104/value_text.h"

namespace {

using namespace ranvex::protocol::iec104;

TEST(ValueText, EveryKindOfValue) {
    struct Case {
        const char* name;
        Value v;
        const char* want;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // The C++ type of each initialiser selects the kind of value, so the casts and the f suffixes
    // matter: 0.1f must print as "0.1", not with the extra digits the same number shows as a
    // double. The float rows also fix where the notation changes: 100000 stays plain while 1000000
    // becomes "1e+06", and 0.0001 stays plain while 0.000015 becomes "1.5e-05".
    const Case cases[] = {
        {"single point on", true, "true"},
        {"single point off", false, "false"},
        {"double point intermediate", DoublePointState{0}, "0"},
        {"double point on", DoublePointState{2}, "2"},
        {"double point indeterminate", DoublePointState{3}, "3"},
        {"normalized raw, not scaled", std::int16_t{-16384}, "-16384"},
        {"normalized low end", std::int16_t{-32768}, "-32768"},
        {"normalized high end", std::int16_t{32767}, "32767"},
        {"float plain", 12.5f, "12.5"},
        {"float shortest of a 32-bit value", 0.1f, "0.1"},
        {"float small plain", 0.001f, "0.001"},
        {"float 1e-4 still plain", 0.0001f, "0.0001"},
        {"float below 1e-4 in exponent form", 1.5e-05f, "1.5e-05"},
        {"float 100000 plain", 100000.0f, "100000"},
        {"float 1e6 in exponent form", 1000000.0f, "1e+06"},
        {"float digits of a large value", 1234567.0f, "1.234567e+06"},
        {"float negative", -3.25f, "-3.25"},
        {"float zero", 0.0f, "0"},
        {"float largest", std::numeric_limits<float>::max(), "3.4028235e+38"},
        {"float NaN", std::nanf(""), "NaN"},
        {"float +Inf", inf, "+Inf"},
        {"float -Inf", -inf, "-Inf"},
    };
    for (const auto& c : cases) {
        // Names the failing row, since all rows share one expectation.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ValueText(c.v), c.want);
    }
}

}  // namespace
