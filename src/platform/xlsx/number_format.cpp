#include "platform/xlsx/number_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

namespace ranvex::platform::xlsx {

namespace {

// A non-negative value as decimal digits: 15 significant digits, as spreadsheets keep them.
struct Decimal {
    std::string digits;  // no leading or trailing zeros; empty for zero
    int point = 0;       // digits before the decimal point; negative or past the digits allowed
};

void trimZeros(Decimal& d) {
    while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
    if (d.digits.empty()) d.point = 0;
}

Decimal toDecimal(double a) {
    Decimal d;
    if (a == 0) return d;
    char buf[40];
    auto end = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, 14).ptr;  // d.(14)e+XX
    *end = '\0';
    d.digits.assign(1, buf[0]);
    d.digits.append(buf + 2, 14);
    d.point = std::atoi(buf + 17) + 1;
    trimZeros(d);
    return d;
}

// Rounds half away from zero to the given number of digits after the point.
void roundTo(Decimal& d, int decimals) {
    long keep = static_cast<long>(d.point) + decimals;
    if (keep >= static_cast<long>(d.digits.size())) return;
    if (keep < 0) {
        d = {};
        return;
    }
    bool up = d.digits[static_cast<size_t>(keep)] >= '5';
    d.digits.resize(static_cast<size_t>(keep));
    if (up) {
        size_t i = d.digits.size();
        while (i > 0 && d.digits[i - 1] == '9') d.digits[--i] = '0';
        if (i == 0) {
            d.digits.insert(d.digits.begin(), '1');
            ++d.point;
        } else {
            ++d.digits[i - 1];
        }
    }
    trimZeros(d);
}

// The digits before the point, "" below 1.
std::string integerDigits(const Decimal& d) {
    if (d.point <= 0) return {};
    std::string s = d.digits.substr(0, std::min(static_cast<size_t>(d.point), d.digits.size()));
    s.append(static_cast<size_t>(d.point) - s.size(), '0');
    return s;
}

// The first n digits after the point.
std::string fractionDigits(const Decimal& d, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
        long pos = static_cast<long>(d.point) + i;
        s += pos >= 0 && pos < static_cast<long>(d.digits.size()) ? d.digits[static_cast<size_t>(pos)] : '0';
    }
    return s;
}

// General: at most 11 characters besides the sign, in scientific notation with six
// significant digits below 1E-4 or when the integer part would need more.
std::string general(double v) {
    if (v == 0) return "0";
    std::string sign = v < 0 ? "-" : "";
    Decimal d = toDecimal(std::fabs(v));
    int e = d.point - 1;
    if (e >= -4 && e < 11) {
        int decimals = std::max(10 - std::max(d.point, 1), 0);
        Decimal r = d;
        roundTo(r, decimals);
        if (r.point <= 11) {
            std::string s = integerDigits(r);
            if (s.empty()) s = "0";
            std::string frac = fractionDigits(r, std::max(decimals, 0));
            while (!frac.empty() && frac.back() == '0') frac.pop_back();
            if (!frac.empty()) s += "." + frac;
            return sign + s;
        }
    }
    Decimal r = d;
    roundTo(r, 5 - e);
    e = r.point - 1;
    std::string s(1, r.digits[0]);
    if (r.digits.size() > 1) s += "." + r.digits.substr(1);
    int ae = std::abs(e);
    return sign + s + "E" + (e < 0 ? "-" : "+") + (ae < 10 ? "0" : "") + std::to_string(ae);
}

size_t utf8Length(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c >> 5) == 0x6) return 2;
    if ((c >> 4) == 0xE) return 3;
    if ((c >> 3) == 0x1E) return 4;
    return 1;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view s, size_t at, std::string_view word) {
    if (s.size() - at < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
        if (lower(s[at + i]) != lower(word[i])) return false;
    return true;
}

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

bool placeholder(const Tok& k) { return k.t == T::Zero || k.t == T::Hash || k.t == T::Question; }
bool dateToken(const Tok& k) { return k.t >= T::Year; }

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

enum class Kind { Literal, Number, Scientific, Fraction, Date, General, Text };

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

constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    auto yoe = static_cast<unsigned>(y - era * 400);
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    auto doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

std::string padded(std::int64_t v, int width) {
    std::string s = std::to_string(v);
    if (static_cast<int>(s.size()) < width) s.insert(0, static_cast<size_t>(width) - s.size(), '0');
    return s;
}

// Fills the placeholders of toks[begin, end) with digits from the right, the leftmost
// placeholder taking every digit left over; literals stay in place.
std::string fillRight(const std::vector<Tok>& toks, size_t begin, size_t end, const std::string& digits, bool group) {
    size_t first = end;
    for (size_t i = begin; i < end; ++i)
        if (placeholder(toks[i])) {
            first = i;
            break;
        }
    std::string out;  // built from the right, reversed
    size_t left = digits.size();
    int counted = 0;
    auto putDigit = [&](char c) {
        if (group && counted > 0 && counted % 3 == 0) out += ',';
        out += c;
        ++counted;
    };
    if (first == end)
        while (left > 0) putDigit(digits[--left]);
    for (size_t i = end; i-- > begin;) {
        const Tok& k = toks[i];
        if (placeholder(k)) {
            if (left > 0) {
                putDigit(digits[--left]);
                if (i == first)
                    while (left > 0) putDigit(digits[--left]);
            } else if (k.t == T::Zero) {
                putDigit('0');
            } else if (k.t == T::Question) {
                out += ' ';
            }
        } else if (k.t == T::Lit) {
            out.append(k.text.rbegin(), k.text.rend());
        } else if (k.t == T::Percent) {
            out += '%';
        }
    }
    return std::string(out.rbegin(), out.rend());
}

// Fills the placeholders of toks[begin, end) with digits from the left; trailing zeros
// under "#" are left out and under "?" become blanks.
std::string fillLeft(const std::vector<Tok>& toks, size_t begin, size_t end, const std::string& digits) {
    std::vector<std::string> put(end - begin);
    size_t next = 0;
    for (size_t i = begin; i < end; ++i)
        if (placeholder(toks[i])) put[i - begin] = std::string(1, next < digits.size() ? digits[next++] : '0');
    for (size_t i = end; i-- > begin;) {
        const Tok& k = toks[i];
        if (!placeholder(k)) continue;
        if (k.t == T::Zero || put[i - begin] != "0") break;
        put[i - begin] = k.t == T::Question ? " " : "";
    }
    std::string out;
    for (size_t i = begin; i < end; ++i) {
        const Tok& k = toks[i];
        if (placeholder(k)) out += put[i - begin];
        else if (k.t == T::Lit) out += k.text;
        else if (k.t == T::Percent) out += '%';
    }
    return out;
}

// The tokens of one section from s[i], up to and past the ";" that ends it (more: there
// was one); a bracket holding a condition sets cond.
Section tokenize(std::string_view s, size_t& i, bool& more) {
    Section sec;
    more = false;
    auto lit = [&](std::string text) { sec.toks.push_back({T::Lit, std::move(text)}); };
    auto codePoint = [&](size_t at) {
        return std::string(s.substr(at, std::min(utf8Length(static_cast<unsigned char>(s[at])), s.size() - at)));
    };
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
            std::string next = i + 1 < s.size() ? codePoint(i + 1) : std::string();
            if (c == '\\') lit(next);
            i += 1 + next.size();
        } else if (c == '[') {
            size_t close = s.find(']', i);
            if (close == std::string_view::npos) close = s.size();
            std::string_view b = s.substr(i + 1, close - i - 1);
            i = close + 1;
            char l0 = b.empty() ? '\0' : lower(b[0]);
            bool elapsed = !b.empty() && (l0 == 'h' || l0 == 'm' || l0 == 's') &&
                           std::all_of(b.begin(), b.end(), [&](char x) { return lower(x) == l0; });
            if (!b.empty() && b[0] == '$') {
                std::string_view sym = b.substr(1, b.find('-') == std::string_view::npos ? b.size() : b.find('-') - 1);
                if (!sym.empty()) lit(std::string(sym));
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
        } else if (c == '0' || c == '#' || c == '?') {
            sec.toks.push_back({c == '0' ? T::Zero : c == '#' ? T::Hash : T::Question});
            ++i;
        } else if (c == '.') {
            sec.toks.push_back({T::Point});
            ++i;
        } else if (c == ',') {
            sec.toks.push_back({T::Comma});
            ++i;
        } else if (c == '%') {
            sec.toks.push_back({T::Percent});
            ++i;
        } else if (c == '@') {
            sec.toks.push_back({T::At});
            ++i;
        } else if ((c == 'E' || c == 'e') && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) {
            sec.toks.push_back({T::Exp, std::string(1, c), 0, s[i + 1] == '+'});
            i += 2;
        } else if (startsWithNoCase(s, i, "General")) {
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
            std::string cp = codePoint(i);
            i += cp.size();
            lit(std::move(cp));
        }
    }
    return sec;
}

std::string tokenChar(const Tok& k) {
    switch (k.t) {
        case T::Zero: return "0";
        case T::Hash: return "#";
        case T::Question: return "?";
        case T::Point: return ".";
        case T::Comma: return ",";
        case T::Percent: return "%";
        case T::Exp: return k.text + (k.plus ? "+" : "-");
        default: return k.text;
    }
}

void classifyDate(Section& sec) {
    sec.kind = Kind::Date;
    std::vector<Tok> out;
    for (size_t i = 0; i < sec.toks.size(); ++i) {
        Tok k = sec.toks[i];
        if (k.t == T::Point && i + 1 < sec.toks.size() && sec.toks[i + 1].t == T::Zero) {
            int n = 0;
            while (i + 1 < sec.toks.size() && sec.toks[i + 1].t == T::Zero) ++n, ++i;
            sec.subDigits = std::max(sec.subDigits, std::min(n, 3));
            out.push_back({T::SubSecond, {}, std::min(n, 3)});
            continue;
        }
        if (k.t == T::AmPm) sec.hour12 = true;
        if (!dateToken(k) && k.t != T::Lit) k = {T::Lit, tokenChar(k)};
        out.push_back(std::move(k));
    }
    // "m" is the minute after an hour or before a second, otherwise the month.
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i].t != T::Month || out[i].n > 2) continue;
        T before = T::Lit, after = T::Lit;
        for (size_t j = i; j-- > 0;)
            if (dateToken(out[j]) && out[j].t != T::AmPm) {
                before = out[j].t;
                break;
            }
        for (size_t j = i + 1; j < out.size(); ++j)
            if (dateToken(out[j]) && out[j].t != T::AmPm) {
                after = out[j].t;
                break;
            }
        if (before == T::Hour || before == T::ElapsedH || after == T::Second || after == T::ElapsedS ||
            after == T::SubSecond)
            out[i].t = T::Minute;
    }
    sec.toks = std::move(out);
}

// A fraction: [integer part, separator] numerator "/" denominator digits or placeholders.
bool classifyFraction(Section& sec) {
    auto& t = sec.toks;
    for (size_t s = 1; s + 1 < t.size(); ++s) {
        if (t[s].t != T::Lit || t[s].text != "/" || !placeholder(t[s - 1])) continue;
        size_t end = s + 1;
        std::string fixed;
        int count = 0;
        while (end < t.size()) {
            if (placeholder(t[end])) {
                ++count;
                fixed += t[end].t == T::Zero ? "0" : "";
            } else if (t[end].t == T::Lit && !t[end].text.empty() &&
                       t[end].text.find_first_not_of("0123456789") == std::string::npos) {
                fixed += t[end].text;
                count = -1000;
            } else {
                break;
            }
            ++end;
        }
        if (end == s + 1) continue;
        sec.kind = Kind::Fraction;
        sec.slash = s;
        sec.denEnd = end;
        if (count < 0) sec.fixedDen = std::max(1L, std::strtol(fixed.c_str(), nullptr, 10));
        else sec.denCount = count;
        sec.numBegin = s;
        while (sec.numBegin > 0 && placeholder(t[sec.numBegin - 1])) --sec.numBegin;
        for (size_t i = sec.numBegin; i-- > 0;)
            if (placeholder(t[i])) {
                sec.hasInt = true;
                sec.intLast = i;
                break;
            }
        return true;
    }
    return false;
}

void classifyNumber(Section& sec) {
    auto& t = sec.toks;
    size_t n = t.size();
    sec.intEnd = n;
    sec.fracEnd = n;
    for (size_t i = 0; i < n; ++i) {
        if (t[i].t == T::Exp) {
            sec.fracEnd = i;
            if (sec.intEnd == n) sec.intEnd = i;
            sec.kind = Kind::Scientific;
            break;
        }
        if (t[i].t == T::Point) {
            if (sec.intEnd == n) sec.intEnd = i;
            else t[i] = {T::Lit, "."};  // a second point is shown as it stands
        }
    }
    if (sec.kind != Kind::Scientific) sec.kind = Kind::Number;
    for (size_t i = 0; i < n; ++i) {
        if (t[i].t == T::Percent) sec.scale += 2;
        if (placeholder(t[i])) {
            if (i < sec.intEnd) ++sec.intCount;
            else if (i < sec.fracEnd) ++sec.fracCount;
        }
        if (t[i].t != T::Comma) continue;
        size_t j = i;
        while (j < n && t[j].t == T::Comma) ++j;
        bool after = j < n && placeholder(t[j]);
        bool before = i > 0 && placeholder(t[i - 1]);
        bool anyBefore = std::any_of(t.begin(), t.begin() + static_cast<long>(i), placeholder);
        if (after && anyBefore && i < sec.intEnd) {
            sec.group = true;
        } else if (before && !after && sec.kind == Kind::Number) {
            sec.scale -= 3 * static_cast<int>(j - i);
        } else if (!anyBefore || !after) {
            for (size_t k = i; k < j; ++k) t[k] = {T::Lit, ","};
        }
        i = j - 1;
    }
}

Section parseSection(std::string_view code, size_t& i, bool& more) {
    Section sec = tokenize(code, i, more);
    bool date = std::any_of(sec.toks.begin(), sec.toks.end(), dateToken);
    bool digits = std::any_of(sec.toks.begin(), sec.toks.end(), placeholder);
    auto has = [&](T t) {
        return std::any_of(sec.toks.begin(), sec.toks.end(), [&](const Tok& k) { return k.t == t; });
    };
    if (date) classifyDate(sec);
    else if (has(T::At)) sec.kind = Kind::Text;
    else if (digits) {
        if (!classifyFraction(sec)) classifyNumber(sec);
    } else if (has(T::General)) {
        sec.kind = Kind::General;
    }
    return sec;
}

bool nonZero(const std::string& digits) { return digits.find_first_not_of('0') != std::string::npos; }

std::string renderNumber(const Section& sec, double a, bool negative) {
    Decimal d = toDecimal(a);
    d.point += d.digits.empty() ? 0 : sec.scale;
    roundTo(d, sec.fracCount);
    std::string ints = integerDigits(d);
    std::string fracs = fractionDigits(d, sec.fracCount);
    std::string out = negative && (nonZero(ints) || nonZero(fracs)) ? "-" : "";
    out += fillRight(sec.toks, 0, sec.intEnd, ints, sec.group);
    if (sec.intEnd < sec.toks.size()) out += "." + fillLeft(sec.toks, sec.intEnd + 1, sec.toks.size(), fracs);
    return out;
}

std::string renderScientific(const Section& sec, double a, bool negative) {
    Decimal d = toDecimal(a);
    d.point += d.digits.empty() ? 0 : sec.scale;
    int step = std::max(sec.intCount, 1);
    int expo = 0;
    Decimal m;
    if (!d.digits.empty()) {
        int e = d.point - 1;
        expo = step > 1 ? static_cast<int>(std::floor(static_cast<double>(e) / step)) * step : e;
        for (int tries = 0; tries < 2; ++tries) {
            m = d;
            m.point -= expo;
            roundTo(m, sec.fracCount);
            if (m.point <= step) break;
            expo += step;
        }
    }
    std::string ints = integerDigits(m);
    std::string fracs = fractionDigits(m, sec.fracCount);
    std::string out = negative && (nonZero(ints) || nonZero(fracs)) ? "-" : "";
    out += fillRight(sec.toks, 0, sec.intEnd, ints, sec.group);
    if (sec.intEnd < sec.fracEnd) out += "." + fillLeft(sec.toks, sec.intEnd + 1, sec.fracEnd, fracs);
    const Tok& e = sec.toks[sec.fracEnd];
    out += e.text + (expo < 0 ? "-" : e.plus ? "+" : "");
    std::string ed = expo == 0 ? "" : std::to_string(std::abs(expo));
    out += fillRight(sec.toks, sec.fracEnd + 1, sec.toks.size(), ed, false);
    return out;
}

// The fraction p/q closest to x >= 0 with q <= maxDen: the last convergent of x's continued
// fraction within the bound, or the largest semiconvergent after it when that is closer.
void approximate(double x, double maxDen, double& p, double& q) {
    double p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double r = x;
    for (int i = 0; i < 64; ++i) {
        double a = std::floor(r);
        double q2 = a * q1 + q0;
        if (q2 > maxDen) {
            double k = std::floor((maxDen - q0) / q1);
            double ps = k * p1 + p0, qs = k * q1 + q0;
            bool semi = k > 0 && std::fabs(x - ps / qs) < std::fabs(x - p1 / q1);
            p = semi ? ps : p1;
            q = semi ? qs : q1;
            return;
        }
        double p2 = a * p1 + p0;
        p0 = p1, q0 = q1, p1 = p2, q1 = q2;
        double rest = r - a;
        if (rest < 1e-9 || p1 / q1 == x) break;
        r = 1 / rest;
    }
    p = p1;
    q = q1;
}

std::string renderFraction(const Section& sec, double a, bool negative) {
    const auto& t = sec.toks;
    double whole = sec.hasInt ? std::floor(a) : 0;
    double f = a - whole;
    double num = 0, den = 1;
    if (sec.fixedDen > 0) {
        den = static_cast<double>(sec.fixedDen);
        num = std::round(f * den);
    } else {
        approximate(f, std::pow(10.0, std::min(sec.denCount, 9)) - 1, num, den);
    }
    if (sec.hasInt && num == den) {
        whole += 1;
        num = 0;
    }
    Decimal w = toDecimal(whole);
    std::string wholeDigits = integerDigits(w);
    std::string numDigits = integerDigits(toDecimal(num));
    std::string out = negative && (!wholeDigits.empty() || num != 0) ? "-" : "";
    if (sec.hasInt && num == 0) {
        out += fillRight(t, 0, sec.intLast + 1, wholeDigits.empty() ? "0" : wholeDigits, false);
        // A "?" numerator keeps the fraction's width in blanks; "#" leaves it out.
        bool keepWidth = false;
        for (size_t i = sec.numBegin; i < sec.slash; ++i) keepWidth = keepWidth || t[i].t == T::Question;
        size_t blank = 0;
        for (size_t i = sec.intLast + 1; i < sec.numBegin; ++i) blank += tokenChar(t[i]).size();
        blank += (sec.slash - sec.numBegin) + 1 + static_cast<size_t>(sec.fixedDen > 0 ? 0 : sec.denCount);
        if (keepWidth) out.append(blank, ' ');
    } else {
        if (sec.hasInt) {
            out += fillRight(t, 0, sec.intLast + 1, wholeDigits, false);
            out += fillRight(t, sec.intLast + 1, sec.numBegin, "", false);
        } else {
            out += fillRight(t, 0, sec.numBegin, "", false);
        }
        out += fillRight(t, sec.numBegin, sec.slash, numDigits.empty() ? "0" : numDigits, false) + "/";
        std::string dd = integerDigits(toDecimal(den));
        out += dd;
        if (sec.fixedDen == 0)  // the denominator's unused placeholders, left-aligned
            for (size_t i = sec.slash + 1 + dd.size(); i < sec.denEnd; ++i) out += t[i].t == T::Hash ? "" : " ";
    }
    for (size_t i = sec.denEnd; i < t.size(); ++i) out += tokenChar(t[i]);
    return out;
}

std::string renderDate(const Section& sec, double v, bool date1904) {
    if (v < 0 || v >= 2958466) return general(v);  // no date to show
    std::int64_t prec = 1;
    for (int i = 0; i < sec.subDigits; ++i) prec *= 10;
    std::int64_t dayTicks = 86400 * prec;
    auto total = static_cast<std::int64_t>(std::llround(v * 86400.0 * static_cast<double>(prec)));
    std::int64_t days = total / dayTicks;
    std::int64_t rem = total % dayTicks;
    std::int64_t secs = rem / prec, sub = rem % prec;
    std::int64_t hour = secs / 3600, minute = secs / 60 % 60, second = secs % 60;
    std::int64_t elapsed = days * 86400 + secs;

    std::int64_t year = 0;
    unsigned month = 1, day = 0;
    int weekday = 0;  // 0 Sunday
    if (date1904) {
        civilFromDays(daysFromCivil(1904, 1, 1) + days, year, month, day);
        weekday = static_cast<int>((days + 5) % 7);
    } else {
        // The 1900 system counts a 29 February 1900 (serial 60) and starts on serial 0,
        // 1900-01-00; its weekdays before March 1900 follow that count.
        if (days == 0) year = 1900;
        else if (days == 60) year = 1900, month = 2, day = 29;
        else civilFromDays(daysFromCivil(1899, 12, 31) + days - (days > 60 ? 1 : 0), year, month, day);
        weekday = static_cast<int>((days + 6) % 7);
    }

    std::string out;
    for (const Tok& k : sec.toks) {
        switch (k.t) {
            case T::Year: out += k.n <= 2 ? padded(year % 100, 2) : padded(year, 4); break;
            case T::Month:
                if (k.n <= 2) out += padded(month, k.n);
                else if (k.n == 3) out += std::string(kMonths[month - 1]).substr(0, 3);
                else if (k.n == 5) out += kMonths[month - 1][0];
                else out += kMonths[month - 1];
                break;
            case T::Day:
                if (k.n <= 2) out += padded(day, k.n);
                else if (k.n == 3) out += std::string(kDays[weekday]).substr(0, 3);
                else out += kDays[weekday];
                break;
            case T::Hour: {
                std::int64_t h = sec.hour12 ? (hour % 12 == 0 ? 12 : hour % 12) : hour;
                out += padded(h, std::min(k.n, 2));
                break;
            }
            case T::Minute: out += padded(minute, std::min(k.n, 2)); break;
            case T::Second: out += padded(second, std::min(k.n, 2)); break;
            case T::SubSecond: out += "." + padded(sub, sec.subDigits).substr(0, static_cast<size_t>(k.n)); break;
            case T::ElapsedH: out += padded(elapsed / 3600, k.n); break;
            case T::ElapsedM: out += padded(elapsed / 60, k.n); break;
            case T::ElapsedS: out += padded(elapsed, k.n); break;
            case T::AmPm: {
                bool pm = hour >= 12;
                if (k.text == "AMPM") out += pm ? "PM" : "AM";
                else if (k.text == "ampm") out += pm ? "pm" : "am";
                else if (k.text == "AP") out += pm ? "P" : "A";
                else out += pm ? "p" : "a";
                break;
            }
            default: out += k.text; break;
        }
    }
    return out;
}

std::string renderGeneral(const Section& sec, double a, bool negative) {
    std::string out = negative ? "-" : "";
    for (const Tok& k : sec.toks) out += k.t == T::General ? general(a) : tokenChar(k);
    return out;
}

std::string renderLiteral(const Section& sec) {
    std::string out;
    for (const Tok& k : sec.toks) out += tokenChar(k);
    return out;
}

// Built-in codes by id.
struct Builtin {
    int id;
    std::string_view code;
};
constexpr Builtin kBuiltins[] = {
    {1, "0"},
    {2, "0.00"},
    {3, "#,##0"},
    {4, "#,##0.00"},
    {9, "0%"},
    {10, "0.00%"},
    {11, "0.00E+00"},
    {12, "# ?/?"},
    {13, "# ??" "/??"},  // split: "??/" is a trigraph
    {14, "m/d/yyyy"},
    {15, "d-mmm-yy"},
    {16, "d-mmm"},
    {17, "mmm-yy"},
    {18, "h:mm AM/PM"},
    {19, "h:mm:ss AM/PM"},
    {20, "h:mm"},
    {21, "h:mm:ss"},
    {22, "m/d/yyyy h:mm"},
    {37, "#,##0_);(#,##0)"},
    {38, "#,##0_);[Red](#,##0)"},
    {39, "#,##0.00_);(#,##0.00)"},
    {40, "#,##0.00_);[Red](#,##0.00)"},
    {45, "mm:ss"},
    {46, "[h]:mm:ss"},
    {47, "mm:ss.0"},
    {48, "##0.0E+0"},
    {49, "@"},
};

}  // namespace

struct NumberFormat::Parsed {
    std::vector<Section> sections;
    std::vector<const Section*> numeric;  // the sections numbers are shown by, in order
    const Section* text = nullptr;        // the section text values are shown by
};

NumberFormat::NumberFormat() = default;
NumberFormat::NumberFormat(std::shared_ptr<const Parsed> parsed) : parsed_(std::move(parsed)) {}

NumberFormat NumberFormat::Builtin(int id) {
    for (const auto& b : kBuiltins)
        if (b.id == id) return Code(b.code);
    return NumberFormat();
}

NumberFormat NumberFormat::Code(std::string_view code) {
    if (code.empty() || (code.size() == 7 && startsWithNoCase(code, 0, "General"))) return NumberFormat();
    auto p = std::make_shared<Parsed>();
    size_t i = 0;
    bool more = true;
    while (more && p->sections.size() < 4) p->sections.push_back(parseSection(code, i, more));
    for (size_t k = 0; k < p->sections.size(); ++k) {
        const Section& s = p->sections[k];
        if (k == 3 || s.kind == Kind::Text) p->text = &s;
        else p->numeric.push_back(&s);
    }
    return NumberFormat(std::move(p));
}

std::string NumberFormat::Number(double v, bool date1904) const {
    if (!parsed_ || parsed_->numeric.empty()) return general(v);
    const auto& secs = parsed_->numeric;
    const Section* sec = nullptr;
    bool sign = false;  // a minus sign before the section's digits
    bool anyCond = std::any_of(secs.begin(), secs.end(), [](const Section* s) { return s->cond.has_value(); });
    if (!anyCond) {
        if (secs.size() == 1) sec = secs[0], sign = v < 0;
        else if (v < 0) sec = secs[1];
        else if (v == 0 && secs.size() > 2) sec = secs[2];
        else sec = secs[0];
    } else {
        for (const Section* s : secs)
            if (s->cond && s->cond->Matches(v)) {
                sec = s;
                sign = v < 0 && !s->cond->NegativeOnly();
                break;
            }
        if (!sec)
            for (const Section* s : secs)
                if (!s->cond) {
                    sec = s;
                    sign = v < 0;
                    break;
                }
        if (!sec) return general(v);
    }
    double a = std::fabs(v);
    switch (sec->kind) {
        case Kind::Number: return renderNumber(*sec, a, sign);
        case Kind::Scientific: return renderScientific(*sec, a, sign);
        case Kind::Fraction: return renderFraction(*sec, a, sign);
        case Kind::Date: return renderDate(*sec, sign ? v : a, date1904);
        case Kind::General: return renderGeneral(*sec, a, sign);
        case Kind::Literal:
        case Kind::Text: break;
    }
    return renderLiteral(*sec);
}

std::string NumberFormat::Text(std::string_view text) const {
    if (!parsed_ || !parsed_->text) return std::string(text);
    std::string out;
    for (const Tok& k : parsed_->text->toks)
        out += k.t == T::At || k.t == T::General ? std::string(text) : tokenChar(k);
    return out;
}

std::string FormatNumber(std::string_view stored, const NumberFormat& format, bool date1904) {
    double v = 0;
    const char* first = stored.data();
    const char* last = first + stored.size();
    if (first != last && *first == '+') ++first;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr != last || !std::isfinite(v)) return std::string(stored);
    return format.Number(v, date1904);
}

}  // namespace ranvex::platform::xlsx
