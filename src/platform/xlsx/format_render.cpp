/*
 * Turns a magnitude and one classified section into display text. Numbers pass through a decimal
 * digit string, which is scaled by moving its point, rounded to the section's fraction places,
 * split into integer and fraction digits and laid over the tokens, from the right before the point
 * and from the left after it. Layout fields such as intEnd, fracEnd and slash are indexes into the
 * section's tokens, so the two must stay as parseSection left them. In the number and scientific
 * forms the minus sign is chosen after rounding, so a value rounded to zero shows none.
 */
#include "platform/xlsx/format_render.h"

#include <algorithm>
#include <cmath>

#include "platform/xlsx/decimal.h"

namespace ranvex::platform::xlsx::detail {

namespace {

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
    // Commas go in by the count of digits written so far, not where the code has its comma:
    // 1234567 under "#,##0" is built as 765,432,1 and reversed on return. Zeros put in for "0"
    // count as digits, blanks for "?" do not.
    auto putDigit = [&](char c) {
        if (group && counted > 0 && counted % 3 == 0) out += ',';
        out += c;
        ++counted;
    };
    // With no placeholder to take them, the digits still have to show: 12.5 under ".00" keeps its
    // 12 before the point.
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
            // Literal text is added backwards because the whole result is reversed at the end.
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

bool nonZero(const std::string& digits) { return digits.find_first_not_of('0') != std::string::npos; }

// The fraction p/q closest to x >= 0 with q <= maxDen: the last convergent of x's continued
// fraction within the bound, or the largest semiconvergent after it when that is closer.
void approximate(double x, double maxDen, double& p, double& q) {
    // p1/q1 is the latest convergent and p0/q0 the one before it. These start values make the
    // first pass yield floor(x)/1, so q1 is at least 1 before anything is divided by it.
    double p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double r = x;
    for (int i = 0; i < 64; ++i) {
        double a = std::floor(r);
        double q2 = a * q1 + q0;
        if (q2 > maxDen) {
            // k is the largest term that keeps the denominator in bounds. For x = 0.6875 and
            // maxDen 9 the convergents run 0/1, 1/1, 2/3; the next is too large, k = 2 gives 5/7,
            // and 2/3 stays because it is closer.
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
        // A rest near zero means the fraction has ended or only rounding noise is left; its
        // reciprocal would be a huge or infinite term.
        if (rest < 1e-9 || p1 / q1 == x) break;
        r = 1 / rest;
    }
    p = p1;
    q = q1;
}

}  // namespace

std::string renderNumber(const Section& sec, double a, bool negative) {
    Decimal d = toDecimal(a);
    // Scaling only moves the point: 0.256 under "0%" goes from point 0 to 2, reads 25.6 and rounds
    // to 26. Zero has no digits, so its point is left alone.
    d.point += d.digits.empty() ? 0 : sec.scale;
    roundTo(d, sec.fracCount);
    std::string ints = integerDigits(d);
    std::string fracs = fractionDigits(d, sec.fracCount);
    std::string out = negative && (nonZero(ints) || nonZero(fracs)) ? "-" : "";
    out += fillRight(sec.toks, 0, sec.intEnd, ints, sec.group);
    // The point is written even when all fraction digits drop out: 5 under "#.##" shows "5.".
    if (sec.intEnd < sec.toks.size())
        out.append(1, '.').append(fillLeft(sec.toks, sec.intEnd + 1, sec.toks.size(), fracs));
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
        // The exponent is a multiple of the integer placeholder count. Under "##0.0E+0" 0.00012
        // has e = -4, and floor(-4 / 3) * 3 = -6 gives 120.0E-6; integer division would round
        // towards zero and give -3.
        expo = step > 1 ? static_cast<int>(std::floor(static_cast<double>(e) / step)) * step : e;
        // Rounding can carry into one digit too many: 9.96 under "0.0E+0" becomes 10.0, so the
        // second try raises the exponent and gives 1.0E+1. Each try starts again from d, so
        // nothing is rounded twice.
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
    if (sec.intEnd < sec.fracEnd) out.append(1, '.').append(fillLeft(sec.toks, sec.intEnd + 1, sec.fracEnd, fracs));
    const Tok& e = sec.toks[sec.fracEnd];
    out += e.text + (expo < 0 ? "-" : e.plus ? "+" : "");
    // A zero exponent has no digits of its own, which leaves its look to the placeholders: "00"
    // shows 00, "#" shows nothing.
    std::string ed = expo == 0 ? "" : std::to_string(std::abs(expo));
    out += fillRight(sec.toks, sec.fracEnd + 1, sec.toks.size(), ed, false);
    return out;
}

std::string renderFraction(const Section& sec, double a, bool negative) {
    const auto& t = sec.toks;
    // Without an integer part the numerator carries the whole value: 2.5 under "?/?" is 5/2.
    double whole = sec.hasInt ? std::floor(a) : 0;
    double f = a - whole;
    double num = 0, den = 1;
    // A denominator written in the code is kept and the fraction is not reduced: 0.5 under "?/8"
    // is 4/8.
    if (sec.fixedDen > 0) {
        den = static_cast<double>(sec.fixedDen);
        num = std::round(f * den);
    } else {
        approximate(f, std::pow(10.0, std::min(sec.denCount, 9)) - 1, num, den);
    }
    // The fraction rounded up to one, so it moves into the integer part: 2.99 under "# ?/4" gives
    // 4/4 and shows as 3.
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

std::string renderGeneral(const Section& sec, double a, bool negative) {
    std::string out = negative ? "-" : "";
    for (const Tok& k : sec.toks) out += k.t == T::General ? general(a) : tokenChar(k);
    return out;
}

// The value plays no part here, so a negative number shows no sign either.
std::string renderLiteral(const Section& sec) {
    std::string out;
    for (const Tok& k : sec.toks) out += tokenChar(k);
    return out;
}

}  // namespace ranvex::platform::xlsx::detail
