#pragma once

// A number format code as tokens, one section at a time, and what each section shows.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ranvex::platform::xlsx::detail {

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether s holds word at position at, in any case.
inline bool startsWithNoCase(std::string_view s, size_t at, std::string_view word) {
    if (s.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (lower(s[at + i]) != lower(word[i])) return false;
    return true;
}

// Token kinds: literal text, digit placeholders and number symbols, then date and time codes.
enum class T {
    Lit, Zero, Hash, Question, Point, Comma, Percent, Exp, At, General,
    Year, Month, Day, Hour, Minute, Second, SubSecond, AmPm, ElapsedH, ElapsedM, ElapsedS,
};

struct Tok {
    Tok(T kind, std::string s = {}, int count = 0, bool withPlus = false)
        : t(kind), text(std::move(s)), n(count), plus(withPlus) {}
    T t;
    std::string text;  // Lit: the text; AmPm: the two words
    int n;             // letters of a date code; digits of a fraction of a second
    bool plus;         // Exp: "E+" rather than "E-"
};

inline bool placeholder(const Tok& k) { return k.t == T::Zero || k.t == T::Hash || k.t == T::Question; }
inline bool dateToken(const Tok& k) { return k.t >= T::Year; }

struct Condition {
    std::string op;  // < > = <= >= <>
    double x = 0;
    bool Matches(double v) const {
        if (op == "<") return v < x;
        if (op == ">") return v > x;
        if (op == "=") return v == x;
        if (op == "<=") return v <= x;
        if (op == ">=") return v >= x;
        return v != x;
    }
    // A section only negative values reach shows them without a sign.
    bool NegativeOnly() const { return (op == "<" || op == "<=") && x <= 0; }
};

// What a section shows: its literal text only, a number in one of four ways, or a text.
enum class Kind { Literal, Number, Scientific, Fraction, Date, General, Text };

// One section of a code and the layout its renderer works from.
struct Section {
    std::vector<Tok> toks;
    std::optional<Condition> cond;
    Kind kind = Kind::Literal;
    // Number and Scientific
    size_t intEnd = 0;   // the point, the exponent or the end
    size_t fracEnd = 0;  // the exponent or the end
    int scale = 0;       // power of ten applied before rounding
    bool group = false;
    int fracCount = 0;
    int intCount = 0;
    // Fraction
    size_t numBegin = 0, slash = 0, denEnd = 0, intLast = 0;
    bool hasInt = false;
    long fixedDen = 0;  // 0: at most the denominator's placeholders allow
    int denCount = 0;
    // Date
    int subDigits = 0;
    bool hour12 = false;
};

// The tokens of one section from s[i], up to and past the ";" that ends it (more: there
// was one); a bracket holding a condition sets cond.
Section tokenize(std::string_view s, size_t& i, bool& more);
// The next section of a code from s[i], tokenized and classified (kind and layout).
Section parseSection(std::string_view code, size_t& i, bool& more);
// The text a token shows as it stands.
std::string tokenChar(const Tok& k);

}  // namespace ranvex::platform::xlsx::detail
