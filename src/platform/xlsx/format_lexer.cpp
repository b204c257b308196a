#include "platform/xlsx/format_section.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace ranvex::platform::xlsx::detail {

namespace {

size_t utf8Length(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c >> 5) == 0x6) return 2;
    if ((c >> 4) == 0xE) return 3;
    if ((c >> 3) == 0x1E) return 4;
    return 1;
}

// The character at s[at], all of its bytes that s holds.
std::string codePoint(std::string_view s, size_t at) {
    return std::string(s.substr(at, std::min(utf8Length(static_cast<unsigned char>(s[at])), s.size() - at)));
}

// The token of a one-character symbol.
std::optional<T> symbol(char c) {
    switch (c) {
        case '0': return T::Zero;
        case '#': return T::Hash;
        case '?': return T::Question;
        case '.': return T::Point;
        case ',': return T::Comma;
        case '%': return T::Percent;
        case '@': return T::At;
        default: return std::nullopt;
    }
}

// The text b of a bracketed tag: [$sym-id] shows sym, [h] [mm] [ss] count elapsed time,
// [<100] and the like set the section's condition.
void bracket(std::string_view b, Section& sec) {
    char l0 = b.empty() ? '\0' : lower(b[0]);
    bool elapsed = !b.empty() && (l0 == 'h' || l0 == 'm' || l0 == 's') &&
                   std::all_of(b.begin(), b.end(), [&](char x) { return lower(x) == l0; });
    if (!b.empty() && b[0] == '$') {
        std::string_view sym = b.substr(1, b.find('-') == std::string_view::npos ? b.size() : b.find('-') - 1);
        if (!sym.empty()) sec.toks.push_back({T::Lit, std::string(sym)});
    } else if (elapsed) {
        T t = l0 == 'h' ? T::ElapsedH : l0 == 'm' ? T::ElapsedM : T::ElapsedS;
        sec.toks.push_back({t, {}, static_cast<int>(b.size())});
    } else if (l0 == '<' || l0 == '>' || l0 == '=') {
        size_t n = 1;
        if (n < b.size() && l0 != '=' && (b[n] == '=' || (l0 == '<' && b[n] == '>'))) ++n;
        Condition cond{std::string(b.substr(0, n))};
        std::string x(b.substr(n));
        char* stop = nullptr;
        cond.x = std::strtod(x.c_str(), &stop);
        if (stop != x.c_str()) sec.cond = cond;
    }
    // colours, [DBNum1] and other tags show nothing
}

// The word or date letters at s[i] (General, AM/PM, A/P, y m d h s), past which i moves;
// false when s[i] starts none.
bool letters(std::string_view s, size_t& i, Section& sec) {
    char c = s[i];
    if (startsWithNoCase(s, i, "General")) {
        sec.toks.push_back({T::General});
        i += 7;
    } else if (startsWithNoCase(s, i, "AM/PM")) {
        bool low = s[i] == 'a';
        sec.toks.push_back({T::AmPm, low ? "ampm" : "AMPM"});
        i += 5;
    } else if (startsWithNoCase(s, i, "A/P")) {
        bool low = s[i] == 'a';
        sec.toks.push_back({T::AmPm, low ? "ap" : "AP"});
        i += 3;
    } else if (std::string_view("ymdhsYMDHS").find(c) != std::string_view::npos) {
        char l = lower(c);
        size_t n = 0;
        while (i + n < s.size() && lower(s[i + n]) == l) ++n;
        T t = l == 'y' ? T::Year : l == 'm' ? T::Month : l == 'd' ? T::Day : l == 'h' ? T::Hour : T::Second;
        sec.toks.push_back({t, {}, static_cast<int>(n)});
        i += n;
    } else {
        return false;
    }
    return true;
}

}  // namespace

Section tokenize(std::string_view s, size_t& i, bool& more) {
    Section sec;
    more = false;
    auto lit = [&](std::string text) { sec.toks.push_back({T::Lit, std::move(text)}); };
    while (i < s.size()) {
        char c = s[i];
        if (c == ';') {
            ++i;
            more = true;
            break;
        }
        if (c == '"') {
            size_t close = s.find('"', i + 1);
            if (close == std::string_view::npos) close = s.size();
            lit(std::string(s.substr(i + 1, close - i - 1)));
            i = close + 1;
        } else if (c == '\\' || c == '_' || c == '*') {
            // Padding (_x) and fill (*x) only align the display: the text gets no blank for them.
            std::string next = i + 1 < s.size() ? codePoint(s, i + 1) : std::string();
            if (c == '\\') lit(next);
            i += 1 + next.size();
        } else if (c == '[') {
            size_t close = s.find(']', i);
            if (close == std::string_view::npos) close = s.size();
            bracket(s.substr(i + 1, close - i - 1), sec);
            i = close + 1;
        } else if (auto t = symbol(c)) {
            sec.toks.push_back({*t});
            ++i;
        } else if ((c == 'E' || c == 'e') && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
            sec.toks.push_back({T::Exp, std::string(1, c), 0, s[i + 1] == '+'});
            i += 2;
        } else if (!letters(s, i, sec)) {
            std::string cp = codePoint(s, i);
            i += cp.size();
            lit(std::move(cp));
        }
    }
    return sec;
}

}  // namespace ranvex::platform::xlsx::detail
