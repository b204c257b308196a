#pragma once

#include <string>
#include <string_view>

namespace ranvex::platform::xlsx {

// The number formats rendered as such; every other format renders as General.
enum class NumberFormat { General, Integer, Fixed2, Grouped, Grouped2, Text };

// The rendering of a built-in format id (0 General, 1 "0", 2 "0.00", 3 "#,##0",
// 4 "#,##0.00", 49 "@"); any other id is General.
NumberFormat BuiltinNumberFormat(int id);

// The rendering of a custom format code: the codes spelling one of the formats
// above render as it, any other code as General.
NumberFormat CustomNumberFormat(std::string_view code);

// The display text of a stored numeric value. A value that is not a number is
// returned unchanged.
std::string FormatNumber(std::string_view stored, NumberFormat format);

}  // namespace ranvex::platform::xlsx
