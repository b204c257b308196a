/*
 * Appends JSON text to a buffer the caller owns, and words the error for a value of the wrong
 * type. Strings are copied in plain runs, stopping at each byte that needs an escape or a UTF-8
 * check. The output is only ever extended, so AppendJson can build a row from successive calls.
 */
#include "platform/orm/json.h"

namespace ranvex::platform::orm {

namespace detail {

std::string TypeError(std::string_view key, std::string_view want, std::string_view got) {
    return "json: cannot unmarshal " + std::string(got) + " into field \"" + std::string(key) + "\" of type " +
           std::string(want);
}

}  // namespace detail

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr char kHex[] = "0123456789abcdef";

// Bytes of a well-formed sequence led by b and the range of its second byte; 0 for a
// byte that cannot lead one.
struct Lead {
    int length;
    unsigned char low, high;
};

Lead leadOf(unsigned char b) {
    // 0xC0 and 0xC1 are left out because they could only spell values below 0x80, which one byte
    // already holds.
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    // 0xED also falls in this range, so its narrower case has to be tested first.
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
    return {0, 0, 0};
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool html) {
    out += '"';
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        // Runs that need no escape are copied whole.
        size_t run = i;
        while (run < n) {
            auto b = static_cast<unsigned char>(s[run]);
            if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || (html && (b == '<' || b == '>' || b == '&'))) break;
            ++run;
        }
        out.append(s.data() + i, run - i);
        i = run;
        if (i == n) break;
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\t': out += "\\t"; break;
                case '\n': out += "\\n"; break;
                case '\f': out += "\\f"; break;
                case '\r': out += "\\r"; break;
                default: {
                    char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
                    out.append(esc, 6);
                }
            }
            ++i;
            continue;
        }
        Lead lead = leadOf(b);
        if (lead.length == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        int k = 1;
        // Stops at the end of the input too: a trailing E2 82 leaves k at 2 of 3 and yields one
        // U+FFFD. k is at least 1, so the outer loop moves on.
        for (; k < lead.length && i + k < n; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            unsigned char low = k == 1 ? lead.low : 0x80, high = k == 1 ? lead.high : 0xBF;
            if (c < low || c > high) break;
        }
        if (k == lead.length) {
            out.append(s.data() + i, static_cast<size_t>(k));
        } else {
            // The sequence so far becomes one U+FFFD; the byte that broke it is read again.
            out += kReplacement;
        }
        i += static_cast<size_t>(k);
    }
    out += '"';
}

void AppendNumber(std::string& out, double v) {
    // The bound keeps the cast in range and sends infinity to the library writer; NaN goes there
    // too, since it never equals itself.
    if (std::trunc(v) == v && std::fabs(v) < 1e15) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v));
        out.append(buf, r.ptr);
        return;
    }
    out += nlohmann::ordered_json(v).dump();
}

}  // namespace ranvex::platform::orm
