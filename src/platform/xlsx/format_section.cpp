/*
 * Works out what one section of a format code shows and records the layout its renderer needs.
 * parseSection tokenizes the section, looks at which token kinds occur and hands it to one
 * classifier, which sets the kind, fills in the index and count fields and may rewrite tokens
 * whose meaning depends on their neighbours. The indexes refer to the token list as it stands
 * after that rewriting, so later changes to the list would invalidate them.
 */
#include "platform/xlsx/format_section.h"

#include <algorithm>
#include <cstdlib>

namespace ranvex::platform::xlsx::detail {

namespace {

// Rebuilds the token list so that only date tokens and literals remain, then settles which month
// tokens are minutes.
void classifyDate(Section& sec) {
    sec.kind = Kind::Date;
    std::vector<Tok> out;
    for (size_t i = 0; i < sec.toks.size(); ++i) {
        Tok k = sec.toks[i];
        // A point and the zeros after it become one token: "ss.000" ends in a SubSecond of 3.
        // Zeros beyond the third are consumed but add no digits.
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
        // Only the nearest date token on either side counts, with AM/PM skipped, and three or more
        // letters stay a month. In "m/d/yyyy h:mm" the first m has a day after it and stays a
        // month; the second follows an hour and becomes the minute.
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
                // Zeros are collected in case a literal digit makes the denominator fixed: Lit
                // "1", Zero, Zero reads as 100. The large negative count marks that case and
                // outlasts the placeholders counted after it.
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
        // Nothing follows this slash that could be a denominator, so a later one is tried. sec is
        // still untouched here, which lets classifyNumber start afresh when no slash fits.
        if (end == s + 1) continue;
        sec.kind = Kind::Fraction;
        sec.slash = s;
        sec.denEnd = end;
        // At least 1, because a fixedDen of 0 means that the denominator is free.
        if (count < 0) sec.fixedDen = std::max(1L, std::strtol(fixed.c_str(), nullptr, 10));
        else sec.denCount = count;
        sec.numBegin = s;
        while (sec.numBegin > 0 && placeholder(t[sec.numBegin - 1])) --sec.numBegin;
        // The integer part ends at the nearest placeholder left of the numerator's unbroken run:
        // in "# ?/?" numBegin is 2 and intLast 0.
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
    // The point and exponent are located first, since the counts and comma rules below depend on
    // intEnd, fracEnd and the kind.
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
        // A run of commas is judged as a whole by what stands on either side. Between integer
        // placeholders it turns on grouping; right after a placeholder with none following, each
        // comma divides by a thousand, so "0,," gives scale -6 and shows 1234567 as 1. With
        // placeholders on only one side it is otherwise plain text.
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
        // Steps past the run, so that its commas are not scaled a second time.
        i = j - 1;
    }
}

}  // namespace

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

Section parseSection(std::string_view code, size_t& i, bool& more) {
    Section sec = tokenize(code, i, more);
    bool date = std::any_of(sec.toks.begin(), sec.toks.end(), dateToken);
    bool digits = std::any_of(sec.toks.begin(), sec.toks.end(), placeholder);
    auto has = [&](T t) {
        return std::any_of(sec.toks.begin(), sec.toks.end(), [&](const Tok& k) { return k.t == t; });
    };
    // The order matters: the zeros of "ss.0" are placeholders too, so dates are tested before
    // digits, and classifyNumber accepts any section with placeholders, so fractions get the first
    // try.
    if (date) classifyDate(sec);
    else if (has(T::At)) sec.kind = Kind::Text;
    else if (digits) {
        if (!classifyFraction(sec)) classifyNumber(sec);
    } else if (has(T::General)) {
        sec.kind = Kind::General;
    }
    return sec;
}

}  // namespace ranvex::platform::xlsx::detail
