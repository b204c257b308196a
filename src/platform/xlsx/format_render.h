#pragma once

// The display text of a value under one section of a format. Values come as magnitudes
// with the sign to show before the digits (negative), except for dates.

#include <string>

#include "platform/xlsx/format_section.h"

namespace ranvex::platform::xlsx::detail {

std::string renderNumber(const Section& sec, double a, bool negative);
std::string renderScientific(const Section& sec, double a, bool negative);
std::string renderFraction(const Section& sec, double a, bool negative);
// v is the signed serial value; one no date shows renders as General.
std::string renderDate(const Section& sec, double v, bool date1904);
std::string renderGeneral(const Section& sec, double a, bool negative);
std::string renderLiteral(const Section& sec);

}  // namespace ranvex::platform::xlsx::detail
