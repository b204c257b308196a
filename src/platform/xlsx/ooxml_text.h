#pragma once

// Texts as the parts of a workbook store them.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ranvex::platform::xlsx::detail {

// Strings escape characters XML cannot hold as "_xHHHH_" ("_x005F_" is a literal "_").
std::string unescapeOoxml(std::string s);

// A decimal number without sign, as row numbers, indexes and ids are written.
inline std::optional<std::uint64_t> parseUnsigned(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

}  // namespace ranvex::platform::xlsx::detail
