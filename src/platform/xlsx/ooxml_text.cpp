/*
 * Decodes the "_xHHHH_" escapes of workbook strings into UTF-8 and copies everything else through,
 * malformed escapes included.
 */
#include "platform/xlsx/ooxml_text.h"

namespace ranvex::platform::xlsx::detail {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Three bytes are enough, as four hex digits reach no further than 0xFFFF.
void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string unescapeOoxml(std::string s) {
    if (s.find("_x") == std::string::npos) return s;
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
            unsigned cp = 0;
            bool ok = true;
            for (size_t k = 2; k < 6; ++k) {
                int d = hexDigit(s[i + k]);
                if (d < 0) ok = false;
                cp = cp * 16 + static_cast<unsigned>(d < 0 ? 0 : d);
            }
            // Surrogate halves are not characters in UTF-8, so such an escape stays as written.
            if (ok && (cp < 0xD800 || cp > 0xDFFF)) {
                appendUtf8(out, cp);
                // Together with the loop's own step this passes all seven characters, so a decoded
                // "_" cannot begin another escape: "_x005F_x0041_" gives "_x0041_".
                i += 6;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

}  // namespace ranvex::platform::xlsx::detail
