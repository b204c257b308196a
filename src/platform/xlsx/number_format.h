#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace ranvex::platform::xlsx {

// A cell number format, parsed once: General, a built-in id or a format code of up to four
// sections ("positive;negative;zero;text", or sections chosen by conditions such as [>100])
// with digit placeholders 0 # ?, decimal point, thousands separator and trailing-comma
// scaling, %, E+/E-, fractions, quoted and backslash literals, "_" padding and "*" fill (both
// left out: they align the display and leave no blank in the text), "@", colour and locale
// tags (ignored, a [$sym-id] tag shows sym), and date/time codes y m d h s with AM/PM, A/P
// and elapsed [h] [m] [s].
//
// Copies share the parsed code.
class NumberFormat {
public:
    NumberFormat();  // General

    // A built-in id; an id without a code of its own (5 to 8, 23 to 36, 41 to 44, 50 and up)
    // is General. Id 14 is the short date "m/d/yyyy" as spreadsheets show it.
    static NumberFormat Builtin(int id);
    static NumberFormat Code(std::string_view code);

    // The display text of a number, rounded half away from zero on its 15 significant
    // digits. General uses at most 11 characters besides the sign (1.23457E+11,
    // 0.333333333). Serial dates count days from 1900-01-00 (with the spreadsheet's
    // 1900-02-29) or, in the 1904 date system, from 1904-01-01; times round to the shown
    // fraction of a second (whole seconds when none is shown). A value no date shows
    // (negative, after 9999-12-31) renders as General.
    std::string Number(double v, bool date1904 = false) const;
    // The display text of a text value: the code's text section applied, if it has one.
    std::string Text(std::string_view text) const;

    struct Parsed;

private:
    explicit NumberFormat(std::shared_ptr<const Parsed> parsed);
    std::shared_ptr<const Parsed> parsed_;  // null for General
};

// The display text of a stored numeric value (its text in the sheet). A value that is not
// a finite number is returned unchanged.
std::string FormatNumber(std::string_view stored, const NumberFormat& format, bool date1904 = false);

}  // namespace ranvex::platform::xlsx
