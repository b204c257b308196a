#include "platform/duktape/arith_eval.h"
#include "platform/duktape/js_math.h"
#include "platform/duktape/number_digits.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace ranvex::platform::duktape {
namespace {

using namespace detail;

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
        if (s_[pos_] == '0' && (at(pos_ + 1) == 'x' || at(pos_ + 1) == 'X')) return lexHex();
        // Legacy octal and octal-looking decimal literals.
        if (s_[pos_] == '0' && isDigit(at(pos_ + 1))) return Tok::Bad;
        char digits[kMaxDecimalDigits + 1];
        int count = 0;
        long scale = 0;
        if (!lexDecimal(digits, count, scale) || isNamePart(at(pos_))) return Tok::Bad;
        if (count == 0) {
            tokNum_ = 0;
            return Tok::Number;
        }
        return decimalValue(digits, count, scale);
    }

    Tok lexHex() {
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

    // Reads the digits, fraction and exponent of a decimal literal: its significant digits,
    // from the first non-zero one, and the power of ten to apply. False for a literal that
    // is malformed or longer than we read exactly.
    bool lexDecimal(char (&digits)[kMaxDecimalDigits + 1], int& count, long& scale) {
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
            if (!take(s_[pos_++], false)) return false;
        if (at(pos_) == '.') {
            ++pos_;
            while (pos_ < s_.size() && isDigit(s_[pos_]))
                if (!take(s_[pos_++], true)) return false;
        }
        if (at(pos_) == 'e' || at(pos_) == 'E') {
            ++pos_;
            bool negative = false;
            if (at(pos_) == '+' || at(pos_) == '-') negative = s_[pos_++] == '-';
            if (!isDigit(at(pos_))) return false;
            long e = 0;
            while (pos_ < s_.size() && isDigit(s_[pos_])) {
                e = e * 10 + (s_[pos_++] - '0');
                if (e > kMaxExponent) return false;
            }
            scale += negative ? -e : e;
        }
        return true;
    }

    // The number of count significant digits times 10^scale, into tokNum_; Bad where the
    // interpreter would read another number.
    Tok decimalValue(const char (&digits)[kMaxDecimalDigits + 1], int count, long scale) {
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
        for (const auto& k : MathConstants()) {
            if (k.name == member) {
                tokNum_ = k.value;
                return Tok::Number;
            }
        }
        for (const auto& f : MathFunctions()) {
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

}  // namespace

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
        const int k = detail::shortestDigits(x, digits, exp10);
        if (detail::isDecimalTie(x, exp10 - (k - 1))) return std::nullopt;
        out->text = detail::digitsText(x, digits, k, exp10);
    }
    return out;
}

}  // namespace ranvex::platform::duktape
