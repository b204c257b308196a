// Cell texts of the fixture workbooks against the texts LibreOffice displays for them
// (tests/fixtures/xlsx/numfmt/make_expectations.py made both).

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "platform/xlsx/workbook.h"

namespace ranvex::platform::xlsx {
namespace {

// Ends in a slash because the file names are appended to it directly.
const std::string kDir = std::string(RANVEX_TEST_SOURCE_DIR) + "/fixtures/xlsx/numfmt/";

// Where a cell's text differs from LibreOffice's on purpose: mostly where the workbook's own
// program shows otherwise, and where LibreOffice keeps the blanks of padding.
struct Deviation {
    // The first three fields together are the key of a fixture case; text replaces the expected
    // text and why is printed when the check fails. The views own nothing, which works because
    // they point at literals and constants that live as long as the program.
    std::string_view file, format, value, text, why;
};
// Nine decimals fill the 11 characters in "0.333333333", and a minus sign comes on top.
// 99999999999.5 would round to the 12 digits of 100000000000, so it changes to "1E+11".
constexpr std::string_view kGeneralWidth = "General shows at most 11 characters besides the sign";
// "0.##" gives "1." for 1, and "#.##" gives a lone "." for 0, since # shows no digit for a zero.
constexpr std::string_view kPoint = "a decimal point in the code is shown with no digits after it";
// Day 59 is 1900-02-28 and day 60 is 1900-02-29, a date the real calendar lacks. Day 0 shows as
// 1900-01-00.
constexpr std::string_view kDay1900 = "the 1900 date system counts from 1900-01-00 and has 1900-02-29";
// 0.999999 of a day is 86399.91 seconds, which rounds to 86400 and so wraps to midnight: "h:mm"
// shows "0:00". Likewise 1.15e-05 is 0.99 seconds and shows as "01".
constexpr std::string_view kRounding =
    "times round to the shown fraction of a second (whole seconds when none) and carry up to the day";
constexpr std::string_view kPadding = "padding (_x) and fill (*x) only align the display: the text has no blank for them";
// The sections stand for positive, negative, zero and text, in that order: 1234 gives "1,234",
// -1234 gives "(1,234)" and 0 gives "-".
constexpr std::string_view kParens = "_(* #,##0_);_(* (#,##0);_(* \"-\"_);_(@_)";
// The section is chosen by the value before rounding. 0.4 counts as positive and shows as "0",
// while only a true zero reaches the "-" section.
constexpr std::string_view kAccounting = "_ * #,##0_ ;_ * -#,##0_ ;_ * \"-\"_ ;_ @_ ";
// In the zero section each "?" holds the place of a digit and leaves a blank, so 0 gives "-" and
// two blanks, although _ and * add none.
constexpr std::string_view kAccounting2 = "_ * #,##0.00_ ;_ * \\-#,##0.00_ ;_ * \"-\"??_ ;_ @_ ";
// Values are compared as text, so they have to be spelled as in expectations.json: "1e+20" matches
// there, "1E20" would not. A row that matches no fixture case fails the test at its end.
const Deviation kDeviations[] = {
    {"numfmt.xlsx", "General", "0.3333333333333333", "0.333333333", kGeneralWidth},
    {"numfmt.xlsx", "General", "0.6666666666666666", "0.666666667", kGeneralWidth},
    {"numfmt.xlsx", "General", "-0.3333333333333333", "-0.333333333", kGeneralWidth},
    {"numfmt.xlsx", "General", "12345.6789012345", "12345.6789", kGeneralWidth},
    {"numfmt.xlsx", "General", "123456789012", "1.23457E+11", kGeneralWidth},
    {"numfmt.xlsx", "General", "99999999999.5", "1E+11", kGeneralWidth},
    {"numfmt.xlsx", "General", "1e+20", "1E+20", kGeneralWidth},
    {"numfmt.xlsx", "General", "1.5e-05", "1.5E-05", kGeneralWidth},
    {"numfmt.xlsx", "General", "1.23456789e-05", "1.23457E-05", kGeneralWidth},
    {"numfmt.xlsx", "General", "0.000123456789", "0.000123457", kGeneralWidth},
    {"numfmt.xlsx", "General", "-1e-06", "-1E-06", kGeneralWidth},
    {"numfmt.xlsx", "General", "123.456789012345", "123.456789", kGeneralWidth},
    {"numfmt.xlsx", "General", "100000000000", "1E+11", kGeneralWidth},
    {"numfmt.xlsx", "General", "1000000000000000", "1E+15", kGeneralWidth},
    {"numfmt.xlsx", "General", "123456.7890123", "123456.789", kGeneralWidth},
    {"numfmt.xlsx", "General", "1.7976931348623157e+308", "1.79769E+308", kGeneralWidth},
    {"numfmt.xlsx", "builtin 0", "123456789012", "1.23457E+11", kGeneralWidth},
    {"numfmt.xlsx", "@", "123456789012", "1.23457E+11", kGeneralWidth},
    {"numfmt.xlsx", "#.##", "0", ".", kPoint},
    {"numfmt.xlsx", "#.##", "1", "1.", kPoint},
    {"numfmt.xlsx", "0.##", "0", "0.", kPoint},
    {"numfmt.xlsx", "0.##", "1", "1.", kPoint},
    {"numfmt.xlsx", "yyyy-mm-dd", "0", "1900-01-00", kDay1900},
    {"numfmt.xlsx", "yyyy-mm-dd", "1", "1900-01-01", kDay1900},
    {"numfmt.xlsx", "yyyy-mm-dd", "59", "1900-02-28", kDay1900},
    {"numfmt.xlsx", "yyyy-mm-dd", "60", "1900-02-29", kDay1900},
    {"numfmt.xlsx", "hh:mm A/P", "0.1", "02:24 A", "A/P shows the letters in the code's case"},
    {"numfmt.xlsx", "hh:mm A/P", "0.6", "02:24 P", "A/P shows the letters in the code's case"},
    {"numfmt.xlsx", "yyyy-mm-dd", "1e-09", "1900-01-00", kDay1900},
    {"numfmt.xlsx", "s", "5.787e-05", "5", kRounding},
    {"numfmt.xlsx", "ss", "1.15e-05", "01", kRounding},
    {"numfmt.xlsx", "dddd, mmmm dd, yyyy hh:mm:ss AM/PM", "45658.6543", "Wednesday, January 01, 2025 03:42:12 PM",
     kRounding},
    {"numfmt.xlsx", "[s].00", "1.6e-05", "1.38", "elapsed seconds take a fraction of a second"},
    {"numfmt.xlsx", "h:mm", "0.999999", "0:00", kRounding},
    {"numfmt.xlsx", "hh:mm:ss", "1.1574e-05", "00:00:01", kRounding},
    {"numfmt.xlsx", "h:mm:ss.00", "0.99999999", "0:00:00.00", kRounding},
    {"numfmt.xlsx", "0_);(0)", "5", "5", kPadding},
    {"numfmt.xlsx", "#,##0_);[Red](#,##0)", "1234", "1,234", kPadding},
    {"numfmt.xlsx", "#,##0.00_);\\(#,##0.00\\)", "1.5", "1.50", kPadding},
    {"numfmt.xlsx", "builtin 37", "1234", "1,234", kPadding},
    {"numfmt.xlsx", "builtin 38", "1234", "1,234", kPadding},
    {"numfmt.xlsx", "builtin 39", "1234.5", "1,234.50", kPadding},
    {"numfmt.xlsx", "builtin 40", "1234.5", "1,234.50", kPadding},
    {"numfmt.xlsx", kParens, "1234", "1,234", kPadding},
    {"numfmt.xlsx", kParens, "-1234", "(1,234)", kPadding},
    {"numfmt.xlsx", kParens, "0", "-", kPadding},
    {"numfmt.xlsx", "0_ ", "1", "1", kPadding},
    {"numfmt.xlsx", "0_ ", "-1", "-1", kPadding},
    {"numfmt.xlsx", "0_ ", "0", "0", kPadding},
    {"numfmt.xlsx", "0_ ", "1001", "1001", kPadding},  // the number; the text 1001 shows as it is anyway
    {"numfmt.xlsx", "0_ ", "2.5", "3", kPadding},
    {"numfmt.xlsx", "0.00_ ", "3.14159", "3.14", kPadding},
    {"numfmt.xlsx", "0.00_ ", "-2.5", "-2.50", kPadding},
    {"numfmt.xlsx", "0.00_ ", "0", "0.00", kPadding},
    {"numfmt.xlsx", kAccounting, "1234", "1,234", kPadding},
    {"numfmt.xlsx", kAccounting, "-1234", "-1,234", kPadding},
    {"numfmt.xlsx", kAccounting, "0", "-", kPadding},
    {"numfmt.xlsx", kAccounting, "5", "5", kPadding},
    {"numfmt.xlsx", kAccounting, "-1", "-1", kPadding},
    {"numfmt.xlsx", kAccounting, "0.4", "0", kPadding},
    {"numfmt.xlsx", kAccounting, "1001", "1001", kPadding},  // text
    {"numfmt.xlsx", kAccounting, "abc", "abc", kPadding},    // text
    {"numfmt.xlsx", kAccounting2, "1234.5", "1,234.50", kPadding},
    {"numfmt.xlsx", kAccounting2, "-1.25", "-1.25", kPadding},
    {"numfmt.xlsx", kAccounting2, "0", "-  ", kPadding},  // "??" keeps its blanks
    {"numfmt.xlsx", kAccounting2, "x", "x", kPadding},    // text
};

nlohmann::json expectations() {
    // A missing file leaves the stream without content, and parse throws on that as it does on
    // broken JSON, so the test fails instead of passing with no cases.
    std::ifstream in(kDir + "expectations.json");
    return nlohmann::json::parse(in);
}

// Compares the workbooks cell by cell with the recorded LibreOffice text, or with the text of a
// deviation where one matches the case.
TEST(DisplayedText, EveryFixtureCellAsLibreOfficeShowsIt) {
    auto all = expectations();
    // The keys of the JSON object are the workbook file names. The count is fixed so that a lost
    // workbook is noticed.
    ASSERT_EQ(all.size(), 2u);
    // Holds the addresses of the deviations that matched. As a set it counts a row once even when
    // several cells match it.
    std::set<const Deviation*> used;
    for (const auto& [file, cases] : all.items()) {
        SCOPED_TRACE(file);
        auto wb = Workbook::Open(kDir + file);
        ASSERT_TRUE(wb) << wb.error().message;
        auto rows = wb->Rows("cases");
        ASSERT_TRUE(rows) << rows.error().message;
        // Sheet rows and recorded cases have to agree in number, so that cells without an
        // expectation do not go unnoticed.
        ASSERT_EQ(rows->size(), cases.size());
        for (const auto& c : cases) {
            const std::string format = c["format"], value = c["value"], libre = c["text"];
            // Row numbers in the JSON start at 1 and the vector index at 0, hence the subtraction.
            const Row& row = (*rows)[c["row"].get<size_t>() - 1];
            std::string want = libre;
            std::string_view why;
            // The loop runs on after a match, so if two deviations shared a key the later one
            // would decide the text, and both would count as used.
            for (const auto& d : kDeviations)
                if (d.file == file && d.format == format && d.value == value) {
                    want = d.text;
                    why = d.why;
                    used.insert(&d);
                }
            // The cell under test is in the third column. Rows can end before it when the cell is
            // blank, so a shorter row is taken as an empty text.
            std::string got = row.size() > 2 ? row[2] : std::string();
            EXPECT_EQ(got, want) << "value " << value << " (" << c["kind"].get<std::string>() << ") format \"" << format
                                 << "\": ours \"" << got << "\", LibreOffice \"" << libre << "\""
                                 << (why.empty() ? "" : ", expected otherwise: ") << why;
        }
    }
    // Finds deviations that no longer apply: a row whose file, format or value matches no case
    // never enters the set, and the count falls short of the table.
    EXPECT_EQ(used.size(), std::size(kDeviations)) << "a deviation names no fixture case";
}

}  // namespace
}  // namespace ranvex::platform::xlsx
