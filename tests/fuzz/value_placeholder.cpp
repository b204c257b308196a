// The value placeholder substitution of value formulas and alarm scripts (the
// substitution only; no script runs). Input: the replacement up to the first NUL,
// then the formula text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/base/value_formula.h"

namespace base = ranvex::protocol::base;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto cut = input.find('\0');
    if (cut == std::string_view::npos) return 0;
    const std::string_view replacement = input.substr(0, cut);
    const std::string_view text = input.substr(cut + 1);
    (void)base::ValuePlaceholderPattern.ReplaceAll(text, replacement);

    // With a replacement that shares no character with the placeholder, no
    // placeholder can survive the substitution.
    const std::string plain = base::ValuePlaceholderPattern.ReplaceAll(text, "7");
    if (plain.find(base::ValuePlaceholderPattern.literal) != std::string::npos) {
        std::fprintf(stderr, "placeholder left after substitution\n");
        std::abort();
    }
    return 0;
}
