/*
 * Pins down how value formulas and alarm scripts are evaluated: the placeholder is replaced as
 * text, and the result runs as a script with JavaScript semantics. A formula yields the result as
 * a string, an alarm script its truth value. Syntax errors, unknown names and endless loops come
 * back as error results.
 */
#include "protocol/base/value_formula.h"

#include <gtest/gtest.h>

namespace ranvex::protocol::base {
namespace {

// Because replacement is textual, "${value} * 2" with ON becomes "ON * 2" and fails on an unknown
// name, while quotes around the placeholder make the value a string. With 250, "${value}f / 10"
// becomes "250 / 10", giving 25.
TEST(ValueFormula, CaseTable) {
    struct Case {
        std::string_view name;
        std::string_view formula;
        std::string_view value;
        std::string_view want;  // empty with fails = true
        bool fails = false;
    };
    const Case cases[] = {
        {"empty formula keeps a number", "", "123", "123"},
        {"empty formula keeps a non-number", "", "ON", "ON"},
        {"scale", "${value} * 0.1", "123", "12.3"},
        {"trailing f consumed", "${value}f / 10", "250", "25"},
        {"trailing run of d f bar", "${value}df|d + 1", "4", "5"},
        {"two placeholders", "${value} * ${value}", "3", "9"},
        {"shortest double text", "${value} + 0.2", "0.1", "0.30000000000000004"},
        {"dollar text inserted literally", "'${value}'", "a$1$$b", "a$1$$b"},
        {"dollar-brace and dollar-amp literal", "'${value}'", "${x}$&$`", "${x}$&$`"},
        {"no placeholder ignores the value", "7 * 6", "anything", "42"},
        {"text result", "'v=' + ${value}", "5", "v=5"},
        {"declaration gives undefined", "var y = ${value}", "5", "undefined"},
        {"object result", "({v: ${value}})", "5", "[object Object]"},
        {"undefined name fails", "${value} * 2", "ON", "", true},
        {"syntax error fails", "${value} * ", "1", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ApplyValueFormula(c.formula, c.value);
        if (c.fails) {
            ASSERT_FALSE(r.has_value());
            EXPECT_FALSE(r.error().message.empty());
            continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, c.want);
    }
}

// The pattern also takes any run of d, f and | right after the placeholder. In
// "a${value}dfx${value}" the x ends that run, which leaves "a<>x<>". An unclosed or misspelt
// placeholder stays as it is.
TEST(ValueFormula, PlaceholderReplacement) {
    struct Case {
        std::string_view text;
        std::string_view want;
    };
    const Case cases[] = {
        {"${value}", "<>"},
        {"a${value}dfx${value}", "a<>x<>"},
        {"${value}||ff|dd|", "<>"},
        {"${valu}${value", "${valu}${value"},
        {"$${value}}", "$<>}"},
        {"${value}${value}", "<><>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ValuePlaceholderPattern.ReplaceAll(c.text, "<>"), c.want);
    }
}

// That these calls return at all shows that running time is limited. The formula must report
// Timeout in particular; the alarm script need only fail.
TEST(ValueFormula, EndlessFormulaEndsWithAnError) {
    auto r = ApplyValueFormula("while (true) {} ${value}", "1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    auto s = RunAlarmScript("for (;;) {}", "1");
    ASSERT_FALSE(s.has_value());
}

// Truth follows JavaScript: 0, null and an empty string are false, and an object is true even when
// empty.
TEST(ValueFormula, AlarmScriptTruth) {
    struct Case {
        std::string_view script;
        std::string_view value;
        bool want;
    };
    const Case cases[] = {
        {"${value} > 10", "11", true}, {"${value} > 10", "9", false}, {"${value}", "0", false},
        {"'${value}'", "", false},     {"null", "1", false},          {"({})", "1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto r = RunAlarmScript(c.script, c.value);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(*r, c.want);
    }
    // A broken script is an error and not false, so callers can tell it from a condition that was
    // not met.
    EXPECT_FALSE(RunAlarmScript("${value} >", "1").has_value());
}

}  // namespace
}  // namespace ranvex::protocol::base
