#include "platform/duktape/arith_eval.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace ranvex::platform::duktape {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Nesting of sub-expressions and unary operators beyond this is left to the interpreter.
constexpr int kMaxDepth = 64;
// Longer literals are left to the interpreter, which reads only so many digits exactly.
constexpr int kMaxDecimalDigits = 20;
constexpr int kMaxHexDigits = 13;
constexpr int kMaxExponent = 9999;
// The interpreter reads and writes numbers by its own digit algorithms, which agree with
// correct rounding only inside this range of magnitudes: literals at or above 2^53 and
// results below 1e-300 are left to it.
constexpr double kLiteralLimit = 9007199254740992.0;
constexpr double kSmallest = 1e-300;

// A value of the accepted programs: a number, or a truth value kept as 0 or 1.
struct Val {
    double num = 0;
    bool isBool = false;
};

Val number(double d) { return Val{d, false}; }
Val boolean(bool b) { return Val{b ? 1.0 : 0.0, true}; }
bool truthy(const Val& v) { return v.num != 0 && !std::isnan(v.num); }

std::int32_t toInt32(double d) {
    if (!std::isfinite(d)) return 0;
    d = std::fmod(std::trunc(d), 4294967296.0);
    if (d < 0) d += 4294967296.0;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(d));
}

std::uint32_t toUint32(double d) { return static_cast<std::uint32_t>(toInt32(d)); }

// Half-way cases go toward +Infinity; results in [-0.5, 0.5) keep the sign of their zero.
double mathRound(double x) {
    if (std::isnan(x) || std::isinf(x) || x == 0) return x;
    if (x >= -0.5 && x < 0.5) return x < 0 ? -0.0 : 0.0;
    return std::floor(x + 0.5);
}

double mathSign(double x) {
    if (std::isnan(x) || x == 0) return x;
    return x > 0 ? 1 : -1;
}

// The language's remainder, spelled out where C's fmod is not guaranteed to agree.
double jsMod(double a, double b) {
    if (std::isinf(b)) return std::isinf(a) ? kNaN : a;
    if (a == 0) return (b == 0 || std::isnan(b)) ? kNaN : a;
    return std::fmod(a, b);
}

// The language's power: NaN for a NaN exponent and for |x| = 1 with an infinite exponent,
// and exact results for a zero base with a negative exponent.
double jsPow(double x, double y) {
    if (std::isnan(y)) return kNaN;
    if (std::fabs(x) == 1.0 && std::isinf(y)) return kNaN;
    if (x == 0 && y < 0) {
        if (!std::signbit(x)) return kInf;
        return std::fmod(y, 2) == -1.0 ? -kInf : kInf;
    }
    if (std::isnan(x) && y == 0) return 1.0;
    return std::pow(x, y);
}

// Signed zeros ordered as the language orders them; a NaN argument wins.
double jsMax(double a, double b) {
    if (a == 0 && b == 0) return (!std::signbit(a) || !std::signbit(b)) ? 0.0 : -0.0;
    return std::fmax(a, b);
}

double jsMin(double a, double b) {
    if (a == 0 && b == 0) return (std::signbit(a) || std::signbit(b)) ? -0.0 : 0.0;
    return std::fmin(a, b);
}

enum class Arity { One, Two, Many };

struct MathFunction {
    std::string_view name;
    Arity arity;
    double (*one)(double);
    double (*two)(double, double);
    double initial;  // for Many: the result without arguments
};

double fAbs(double x) { return std::fabs(x); }
double fAcos(double x) { return std::acos(x); }
double fAsin(double x) { return std::asin(x); }
double fAtan(double x) { return std::atan(x); }
double fCbrt(double x) { return std::cbrt(x); }
double fCeil(double x) { return std::ceil(x); }
double fCos(double x) { return std::cos(x); }
double fExp(double x) { return std::exp(x); }
double fFloor(double x) { return std::floor(x); }
double fLog(double x) { return std::log(x); }
double fLog10(double x) { return std::log10(x); }
double fLog2(double x) { return std::log2(x); }
double fSin(double x) { return std::sin(x); }
double fSqrt(double x) { return std::sqrt(x); }
double fTan(double x) { return std::tan(x); }
double fTrunc(double x) { return std::trunc(x); }
double fAtan2(double y, double x) { return std::atan2(y, x); }

constexpr MathFunction kMathFunctions[] = {
    {"abs", Arity::One, fAbs, nullptr, 0},       {"acos", Arity::One, fAcos, nullptr, 0},
    {"asin", Arity::One, fAsin, nullptr, 0},     {"atan", Arity::One, fAtan, nullptr, 0},
    {"atan2", Arity::Two, nullptr, fAtan2, 0},   {"cbrt", Arity::One, fCbrt, nullptr, 0},
    {"ceil", Arity::One, fCeil, nullptr, 0},     {"cos", Arity::One, fCos, nullptr, 0},
    {"exp", Arity::One, fExp, nullptr, 0},       {"floor", Arity::One, fFloor, nullptr, 0},
    {"log", Arity::One, fLog, nullptr, 0},       {"log10", Arity::One, fLog10, nullptr, 0},
    {"log2", Arity::One, fLog2, nullptr, 0},     {"max", Arity::Many, nullptr, jsMax, -kInf},
    {"min", Arity::Many, nullptr, jsMin, kInf},  {"pow", Arity::Two, nullptr, jsPow, 0},
    {"round", Arity::One, mathRound, nullptr, 0}, {"sign", Arity::One, mathSign, nullptr, 0},
    {"sin", Arity::One, fSin, nullptr, 0},       {"sqrt", Arity::One, fSqrt, nullptr, 0},
    {"tan", Arity::One, fTan, nullptr, 0},       {"trunc", Arity::One, fTrunc, nullptr, 0},
};

struct MathConstant {
    std::string_view name;
    double value;
};

constexpr MathConstant kMathConstants[] = {
    {"E", 2.718281828459045},        {"LN10", 2.302585092994046},     {"LN2", 0.6931471805599453},
    {"LOG10E", 0.4342944819032518},  {"LOG2E", 1.4426950408889634},   {"PI", 3.141592653589793},
    {"SQRT1_2", 0.7071067811865476}, {"SQRT2", 1.4142135623730951},
};

enum class Tok {
    End, Bad, Number, Function, LParen, RParen, Comma, Question, Colon, Semicolon,
    Plus, Minus, Star, Slash, Percent, Not, Tilde,
    Shl, Sar, Shr, Lt, Gt, Le, Ge, Eq, Ne, StrictEq, StrictNe,
    BitAnd, BitOr, BitXor, And, Or,
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Characters that may continue a name, and anything outside ASCII, which may too.
bool isNamePart(char c) {
    const auto u = static_cast<unsigned char>(c);
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c == '\\' ||
           u >= 0x80;
}

class Evaluator {
public:
    explicit Evaluator(std::string_view text) : s_(text) { advance(); }

    std::optional<Val> Program() {
        auto v = expression();
        if (!v) return std::nullopt;
        if (tok_ == Tok::Semicolon) advance();
        if (tok_ != Tok::End) return std::nullopt;
        return v;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
    Tok tok_ = Tok::End;
    double tokNum_ = 0;
    bool tokIsBool_ = false;  // true and false are number tokens marked as truth values
    const MathFunction* tokFn_ = nullptr;
    int depth_ = 0;

    char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

    void skipBlanks() {
        while (pos_ < s_.size() && isBlank(s_[pos_])) ++pos_;
    }

    // Consumes an operator of `len` characters. The lexer refuses, instead, every longer
    // operator it could be the start of (assignments, increments, comments, `**`).
    Tok op(Tok t, std::size_t len) {
        pos_ += len;
        return t;
    }

    void advance() { tok_ = lex(); }

    Tok lex() {
        tokIsBool_ = false;
        skipBlanks();
        if (pos_ >= s_.size()) return Tok::End;
        const char c = s_[pos_];
        const char n1 = at(pos_ + 1);
        const char n2 = at(pos_ + 2);
        const char n3 = at(pos_ + 3);
        if (isDigit(c) || (c == '.' && isDigit(n1))) return lexNumber();
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return lexName();
        switch (c) {
        case '(': return op(Tok::LParen, 1);
        case ')': return op(Tok::RParen, 1);
        case ',': return op(Tok::Comma, 1);
        case ':': return op(Tok::Colon, 1);
        case ';': return op(Tok::Semicolon, 1);
        case '~': return op(Tok::Tilde, 1);
        case '?': return (n1 == '?' || n1 == '.') ? Tok::Bad : op(Tok::Question, 1);
        case '+': return (n1 == '+' || n1 == '=') ? Tok::Bad : op(Tok::Plus, 1);
        case '-': return (n1 == '-' || n1 == '=') ? Tok::Bad : op(Tok::Minus, 1);
        case '*': return (n1 == '*' || n1 == '=' || n1 == '/') ? Tok::Bad : op(Tok::Star, 1);
        case '/': return (n1 == '/' || n1 == '*' || n1 == '=') ? Tok::Bad : op(Tok::Slash, 1);
        case '%': return n1 == '=' ? Tok::Bad : op(Tok::Percent, 1);
        case '^': return n1 == '=' ? Tok::Bad : op(Tok::BitXor, 1);
        case '&':
            if (n1 == '&') return n2 == '=' ? Tok::Bad : op(Tok::And, 2);
            return n1 == '=' ? Tok::Bad : op(Tok::BitAnd, 1);
        case '|':
            if (n1 == '|') return n2 == '=' ? Tok::Bad : op(Tok::Or, 2);
            return n1 == '=' ? Tok::Bad : op(Tok::BitOr, 1);
        case '!':
            if (n1 == '=') return n2 == '=' ? op(Tok::StrictNe, 3) : op(Tok::Ne, 2);
            return op(Tok::Not, 1);
        case '=':
            if (n1 == '=') return n2 == '=' ? op(Tok::StrictEq, 3) : op(Tok::Eq, 2);
            return Tok::Bad;
        case '<':
            if (n1 == '<') return n2 == '=' ? Tok::Bad : op(Tok::Shl, 2);
            if (n1 == '!') return Tok::Bad;  // also the opening of an HTML-like comment
            return n1 == '=' ? op(Tok::Le, 2) : op(Tok::Lt, 1);
        case '>':
            if (n1 == '>') {
                if (n2 == '>') return n3 == '=' ? Tok::Bad : op(Tok::Shr, 3);
                return n2 == '=' ? Tok::Bad : op(Tok::Sar, 2);
            }
            return n1 == '=' ? op(Tok::Ge, 2) : op(Tok::Gt, 1);
        default: return Tok::Bad;
        }
    }

    Tok lexNumber() {
        if (s_[pos_] == '0' && (at(pos_ + 1) == 'x' || at(pos_ + 1) == 'X')) {
            pos_ += 2;
            std::uint64_t v = 0;
            int digits = 0;
            while (pos_ < s_.size() && isHexDigit(s_[pos_])) {
                const char h = s_[pos_++];
                const int d = isDigit(h) ? h - '0' : (h | 0x20) - 'a' + 10;
                v = v * 16 + static_cast<std::uint64_t>(d);
                if (++digits > kMaxHexDigits) return Tok::Bad;
            }
            if (digits == 0 || isNamePart(at(pos_))) return Tok::Bad;
            tokNum_ = static_cast<double>(v);
            return Tok::Number;
        }
        // Legacy octal and octal-looking decimal literals.
        if (s_[pos_] == '0' && isDigit(at(pos_ + 1))) return Tok::Bad;

        // Significant digits, from the first non-zero one, and the power of ten to apply.
        char digits[kMaxDecimalDigits + 1];
        int count = 0;
        long scale = 0;
        auto take = [&](char d, bool fraction) {
            if (count == 0 && d == '0') {
                if (fraction) --scale;
                return true;
            }
            if (count == kMaxDecimalDigits) return false;
            digits[count++] = d;
            if (fraction) --scale;
            return true;
        };
        while (pos_ < s_.size() && isDigit(s_[pos_]))
            if (!take(s_[pos_++], false)) return Tok::Bad;
        if (at(pos_) == '.') {
            ++pos_;
            while (pos_ < s_.size() && isDigit(s_[pos_]))
                if (!take(s_[pos_++], true)) return Tok::Bad;
        }
        if (at(pos_) == 'e' || at(pos_) == 'E') {
            ++pos_;
            bool negative = false;
            if (at(pos_) == '+' || at(pos_) == '-') negative = s_[pos_++] == '-';
            if (!isDigit(at(pos_))) return Tok::Bad;
            long e = 0;
            while (pos_ < s_.size() && isDigit(s_[pos_])) {
                e = e * 10 + (s_[pos_++] - '0');
                if (e > kMaxExponent) return Tok::Bad;
            }
            scale += negative ? -e : e;
        }
        if (isNamePart(at(pos_))) return Tok::Bad;
        if (count == 0) {
            tokNum_ = 0;
            return Tok::Number;
        }
        long double wide = 0;
        if (!readExactly(digits, count, scale, wide)) {
            // "<digits>e<scale>" read by the C library, which rounds correctly; without a
            // decimal point the locale plays no part.
            char text[kMaxDecimalDigits + 16];
            std::size_t len = 0;
            for (int i = 0; i < count; ++i) text[len++] = digits[i];
            text[len++] = 'e';
            auto res = std::to_chars(text + len, text + sizeof text - 1, scale);
            len = static_cast<std::size_t>(res.ptr - text);
            text[len] = '\0';
            tokNum_ = std::strtod(text, nullptr);
            if (tokNum_ >= kLiteralLimit || tokNum_ < kSmallest) return Tok::Bad;
            wide = std::strtold(text, nullptr);
        } else if (tokNum_ >= kLiteralLimit || tokNum_ < kSmallest) {
            return Tok::Bad;
        }
        // A literal exactly half-way between two numbers: correct rounding takes the even
        // one, the interpreter the larger. The wider type holds every such half-way point.
        if (wide != static_cast<long double>(tokNum_)) {
            const double other = std::nextafter(tokNum_, wide > tokNum_ ? kInf : 0.0);
            const long double half = (static_cast<long double>(tokNum_) + static_cast<long double>(other)) / 2;
            if (wide == half) return Tok::Bad;
        }
        return Tok::Number;
    }

    // Short literals without the C library: the digits and the power of ten are exact in
    // both types, so one multiplication or division rounds correctly in each, as strtod
    // and strtold do. Sets tokNum_ and `wide`; false when the literal is not that short.
    bool readExactly(const char* digits, int count, long scale, long double& wide) {
        static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        if constexpr (std::numeric_limits<long double>::digits < 64) return false;
        if (count > 15 || scale < -22 || scale > 22) return false;
        std::uint64_t n = 0;
        for (int i = 0; i < count; ++i) n = n * 10 + static_cast<std::uint64_t>(digits[i] - '0');
        const double d = static_cast<double>(n);
        const double p = kPow10[scale < 0 ? -scale : scale];
        const long double wd = static_cast<long double>(n);
        const long double wp = static_cast<long double>(p);
        if (scale < 0) {
            tokNum_ = d / p;
            wide = wd / wp;
        } else {
            tokNum_ = d * p;
            wide = wd * wp;
        }
        return true;
    }

    Tok lexName() {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && isNamePart(s_[pos_])) ++pos_;
        const std::string_view word = s_.substr(start, pos_ - start);
        if (word == "true" || word == "false") {
            tokNum_ = word == "true" ? 1 : 0;
            tokIsBool_ = true;
            return Tok::Number;
        }
        if (word == "NaN") {
            tokNum_ = kNaN;
            return Tok::Number;
        }
        if (word == "Infinity") {
            tokNum_ = kInf;
            return Tok::Number;
        }
        if (word != "Math") return Tok::Bad;
        skipBlanks();
        if (at(pos_) != '.') return Tok::Bad;
        ++pos_;
        skipBlanks();
        const std::size_t nameStart = pos_;
        while (pos_ < s_.size() && isNamePart(s_[pos_])) ++pos_;
        const std::string_view member = s_.substr(nameStart, pos_ - nameStart);
        for (const auto& k : kMathConstants) {
            if (k.name == member) {
                tokNum_ = k.value;
                return Tok::Number;
            }
        }
        for (const auto& f : kMathFunctions) {
            if (f.name == member) {
                tokFn_ = &f;
                return Tok::Function;
            }
        }
        return Tok::Bad;
    }

    // Expression: AssignmentExpression (',' AssignmentExpression)*
    std::optional<Val> expression() {
        auto v = assignment();
        while (v && tok_ == Tok::Comma) {
            advance();
            v = assignment();
        }
        return v;
    }

    // No assignment is accepted, so an assignment expression is a conditional one.
    std::optional<Val> assignment() {
        if (++depth_ > kMaxDepth) return std::nullopt;
        auto c = binary(0);
        if (c && tok_ == Tok::Question) {
            advance();
            auto a = assignment();
            if (!a || tok_ != Tok::Colon) {
                --depth_;
                return std::nullopt;
            }
            advance();
            auto b = assignment();
            if (!b) {
                --depth_;
                return std::nullopt;
            }
            c = truthy(*c) ? *a : *b;
        }
        --depth_;
        return c;
    }

    // Binding strength of a binary operator, 0 for none; all of them are left-associative.
    static int precedence(Tok t) {
        switch (t) {
        case Tok::Or: return 1;
        case Tok::And: return 2;
        case Tok::BitOr: return 3;
        case Tok::BitXor: return 4;
        case Tok::BitAnd: return 5;
        case Tok::Eq: case Tok::Ne: case Tok::StrictEq: case Tok::StrictNe: return 6;
        case Tok::Lt: case Tok::Gt: case Tok::Le: case Tok::Ge: return 7;
        case Tok::Shl: case Tok::Sar: case Tok::Shr: return 8;
        case Tok::Plus: case Tok::Minus: return 9;
        case Tok::Star: case Tok::Slash: case Tok::Percent: return 10;
        default: return 0;
        }
    }

    static Val apply(Tok t, const Val& a, const Val& b) {
        const double x = a.num;
        const double y = b.num;
        switch (t) {
        case Tok::Or: return truthy(a) ? a : b;
        case Tok::And: return truthy(a) ? b : a;
        case Tok::BitOr: return number(toInt32(x) | toInt32(y));
        case Tok::BitXor: return number(toInt32(x) ^ toInt32(y));
        case Tok::BitAnd: return number(toInt32(x) & toInt32(y));
        case Tok::Eq: return boolean(x == y);
        case Tok::Ne: return boolean(!(x == y));
        case Tok::StrictEq: return boolean(a.isBool == b.isBool && x == y);
        case Tok::StrictNe: return boolean(!(a.isBool == b.isBool && x == y));
        case Tok::Lt: return boolean(x < y);
        case Tok::Gt: return boolean(x > y);
        case Tok::Le: return boolean(x <= y);
        case Tok::Ge: return boolean(x >= y);
        case Tok::Shl:
            return number(static_cast<std::int32_t>(static_cast<std::uint32_t>(toInt32(x)) << (toUint32(y) & 31)));
        case Tok::Sar: return number(toInt32(x) >> (toUint32(y) & 31));
        case Tok::Shr: return number(toUint32(x) >> (toUint32(y) & 31));
        case Tok::Plus: return number(x + y);
        case Tok::Minus: return number(x - y);
        case Tok::Star: return number(x * y);
        case Tok::Slash: return number(x / y);
        case Tok::Percent: return number(jsMod(x, y));
        default: return number(kNaN);
        }
    }

    // Operators binding at least as strongly as `minPrec`, by precedence climbing.
    std::optional<Val> binary(int minPrec) {
        auto left = unary();
        if (!left) return std::nullopt;
        while (true) {
            const Tok t = tok_;
            const int prec = precedence(t);
            if (prec == 0 || prec <= minPrec) break;
            advance();
            auto right = binary(prec);
            if (!right) return std::nullopt;
            left = apply(t, *left, *right);
        }
        return left;
    }

    std::optional<Val> unary() {
        const Tok t = tok_;
        if (t == Tok::Plus || t == Tok::Minus || t == Tok::Not || t == Tok::Tilde) {
            if (++depth_ > kMaxDepth) return std::nullopt;
            advance();
            auto v = unary();
            --depth_;
            if (!v) return std::nullopt;
            switch (t) {
            case Tok::Plus: return number(v->num);
            case Tok::Minus: return number(-v->num);
            case Tok::Not: return boolean(!truthy(*v));
            default: return number(~toInt32(v->num));
            }
        }
        return primary();
    }

    std::optional<Val> primary() {
        switch (tok_) {
        case Tok::Number: {
            Val v{tokNum_, tokIsBool_};
            advance();
            return v;
        }
        case Tok::LParen: {
            advance();
            auto v = expression();
            if (!v || tok_ != Tok::RParen) return std::nullopt;
            advance();
            return v;
        }
        case Tok::Function: return call();
        default: return std::nullopt;
        }
    }

    // Math.<name>( args ): every argument is evaluated; missing ones read as NaN.
    std::optional<Val> call() {
        const MathFunction& f = *tokFn_;
        advance();
        if (tok_ != Tok::LParen) return std::nullopt;
        advance();
        double args[2] = {kNaN, kNaN};
        double acc = f.initial;
        bool anyNaN = false;
        int n = 0;
        if (tok_ != Tok::RParen) {
            while (true) {
                auto v = assignment();
                if (!v) return std::nullopt;
                if (f.arity == Arity::Many) {
                    if (std::isnan(v->num) || anyNaN) {
                        anyNaN = true;
                    } else {
                        acc = f.two(acc, v->num);
                    }
                } else if (n < 2) {
                    args[n] = v->num;
                }
                ++n;
                if (tok_ != Tok::Comma) break;
                advance();
            }
        }
        if (tok_ != Tok::RParen) return std::nullopt;
        advance();
        switch (f.arity) {
        case Arity::One: return number(f.one(args[0]));
        case Arity::Two: return number(f.two(args[0], args[1]));
        default: return number(anyNaN ? kNaN : acc);
        }
    }
};

// Shortest digits of a finite non-zero |v| and its decimal exponent (v = d.ddd * 10^exp10).
int shortestDigits(double v, char (&digits)[24], int& exp10) {
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e = sci.find('e');
    int k = 0;
    for (char c : sci.substr(0, e))
        if (c != '.') digits[k++] = c;
    exp10 = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    return k;
}

// Whether |v| lies exactly half-way between two shortest candidates, whose last digit has
// the weight 10^p. The language leaves that choice open: we pick the even one, the
// interpreter the larger. An odd multiple of 2^q (q < 0) ends in a 5 at the weight 10^q,
// so |v| is such a half-way point exactly when q = p - 1.
bool isDecimalTie(double v, int p) {
    int e2 = 0;
    const double frac = std::frexp(std::fabs(v), &e2);
    auto m = static_cast<std::uint64_t>(std::ldexp(frac, 53));
    int q = e2 - 53;
    while ((m & 1) == 0) {
        m >>= 1;
        ++q;
    }
    return q < 0 && q == p - 1;
}

// The text of a finite non-zero v from its shortest digits.
std::string digitsText(double v, const char (&digits)[24], int k, int exp10) {
    std::string out;
    if (v < 0) out.push_back('-');
    const int n = exp10 + 1;  // the number is 0.d1d2...dk times 10^n

    const std::string_view d(digits, static_cast<std::size_t>(k));
    if (k <= n && n <= 21) {
        out.append(d);
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        out.append(d.substr(0, static_cast<std::size_t>(n)));
        out.push_back('.');
        out.append(d.substr(static_cast<std::size_t>(n)));
    } else if (-6 < n && n <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-n), '0');
        out.append(d);
    } else {
        out.push_back(d[0]);
        if (k > 1) {
            out.push_back('.');
            out.append(d.substr(1));
        }
        out.push_back('e');
        out.push_back(n - 1 < 0 ? '-' : '+');
        out.append(std::to_string(n - 1 < 0 ? 1 - n : n - 1));
    }
    return out;
}

}  // namespace

std::string NumberText(double v) {
    if (std::isnan(v)) return "NaN";
    if (v == 0) return "0";
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    char digits[24];
    int exp10 = 0;
    const int k = shortestDigits(v, digits, exp10);
    return digitsText(v, digits, k, exp10);
}

std::optional<RunResult> EvaluateArithmetic(std::string_view program) {
    Evaluator ev(program);
    auto v = ev.Program();
    if (!v) return std::nullopt;
    std::optional<RunResult> out(std::in_place);
    out->truthy = truthy(*v);
    const double x = v->num;
    if (v->isBool) {
        out->text = x != 0 ? "true" : "false";
    } else if (std::isnan(x) || std::isinf(x) || x == 0) {
        out->text = NumberText(x);
    } else {
        // Only numbers the interpreter writes as NumberText does: not the tiny ones, and
        // not those half-way between two shortest candidates.
        if (std::fabs(x) < kSmallest) return std::nullopt;
        char digits[24];
        int exp10 = 0;
        const int k = shortestDigits(x, digits, exp10);
        if (isDecimalTie(x, exp10 - (k - 1))) return std::nullopt;
        out->text = digitsText(x, digits, k, exp10);
    }
    return out;
}

}  // namespace ranvex::platform::duktape
