// Our arithmetic evaluator against the interpreter: every program the evaluator accepts
// must give the interpreter's text and truth value. Input: a first byte '=' and then the
// program text itself, or bytes that steer a generator of programs over the accepted
// grammar (literals, random doubles written as text, operators, ?:, Math calls).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/duktape/arith_eval.h"
#include "platform/duktape/js_runtime.h"

namespace {

namespace duktape = ranvex::platform::duktape;

// Turns the input bytes into choices, writes an expression by recursive descent, runs the finished
// text through both evaluators and aborts on a difference. One Bytes cursor is shared by the whole
// recursion, so the order of reads decides the program, and an added or moved read changes what
// saved inputs mean. Past the end of the data the cursor yields zeros, for which each further
// generate call writes the literal 0, so a short input still ends in a complete program.
class Bytes {
public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
    bool Empty() const { return pos_ >= size_; }
    double NextDouble() {
        // The first byte lands highest, in the sign and exponent: 3F F0 and six zeros give 1.0.
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | Next();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Several entries sit on borders: number text turns to exponent form at 1e21 and 1e-7, and
// 2147483648 and 4294967296 wrap in the bitwise operators. 1e is not valid JavaScript, so
// accepting it would be a mismatch.
constexpr const char* kLiterals[] = {
    "0", "1", "2", "3", "10", "0.1", "0.2", "0.5", "1.5", "2.5", "-0.5", ".5", "5.", "1e21", "1e-7", "1e-6",
    "123456789012345680000", "5e-324", "1.7976931348623157e308", "2e308", "0x1F", "0xfffffffff", "4294967296",
    "2147483648", "2147483647", "4294967295", "9007199254740993", "0.30000000000000004", "1.005", "4.35",
    "NaN", "Infinity", "true", "false", "Math.PI", "Math.E", "Math.SQRT2", "Math.LN2", "1E3", "1.e2", "00",
    "012", "08", "1e", "12345678901234567890", "123456789012345678901", "0.000001", "0.0000001", "100",
};

constexpr const char* kBinary[] = {"+", "-", "*", "/", "%", "<", ">", "<=", ">=", "==", "!=", "===", "!==",
                                   "&&", "||", "&", "|", "^", "<<", ">>", ">>>"};
constexpr const char* kUnary[] = {"-", "+", "!", "~", "- ", "-(", "!!"};
constexpr const char* kFunctions[] = {"abs", "ceil", "floor", "round", "trunc", "sign", "sqrt", "cbrt",
                                      "exp",  "log",  "log2",  "log10", "sin",   "cos",  "tan",  "asin",
                                      "acos", "atan", "atan2", "pow",   "max",   "min",  "random", "hypot"};
// An empty blank lets neighbours fuse into another token: 1, - and -0.5 become 1--0.5.
constexpr const char* kBlanks[] = {"", " ", "", "\n", "\t", "  ", "\r\n", ""};

template <std::size_t N>
const char* pick(Bytes& in, const char* const (&list)[N]) {
    return list[in.Next() % N];
}

void generate(Bytes& in, std::string& out, int depth) {
    // Beyond depth 6 only cases 0 to 2 remain, and none of them recurses, which bounds the
    // nesting.
    const int choice = depth > 6 ? in.Next() % 3 : in.Next() % 12;
    switch (choice) {
    case 0: out += pick(in, kLiterals); break;
    case 1: {
        // A double written the way our formatter writes it, so that both readers and
        // both writers meet arbitrary values.
        const double d = in.NextDouble();
        std::string text = duktape::NumberText(d);
        if (std::isfinite(d) && in.Next() % 4 == 0) {
            // The exact half-way point to the next number, which readers may round apart.
            const long double half = (static_cast<long double>(d) + std::nextafter(d, HUGE_VAL)) / 2;
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.21Lg", half);
            text = buf;
        }
        // Without parentheses a minus in front would join the sign into the token --.
        const bool wrap = text.front() == '-';
        out += wrap ? "(" + text + ")" : text;
        break;
    }
    case 2: {
        // Plain decimal digits with a point and an exponent somewhere.
        const int digits = 1 + in.Next() % 22;
        // The range runs to digits + 1, and the last two values never match i: with 3 digits, 0
        // gives a leading point, 3 and 4 give none.
        const int point = in.Next() % (digits + 2);
        for (int i = 0; i < digits; ++i) {
            if (i == point) out += '.';
            out += static_cast<char>('0' + in.Next() % 10);
        }
        if (in.Next() % 3 == 0) out += "e" + std::to_string(static_cast<int>(in.Next()) - 128);
        break;
    }
    case 3:
    case 4:
    case 5: {
        // Unparenthesised operands leave the grouping to precedence and associativity, so both
        // sides must agree on those too.
        const bool paren = in.Next() % 2 == 0;
        if (paren) out += '(';
        generate(in, out, depth + 1);
        out += pick(in, kBlanks);
        out += pick(in, kBinary);
        out += pick(in, kBlanks);
        generate(in, out, depth + 1);
        if (paren) out += ')';
        break;
    }
    case 6: {
        const std::string u = pick(in, kUnary);
        out += u;
        generate(in, out, depth + 1);
        // The entry "-(" opens a parenthesis that has to be closed after its operand.
        if (u.back() == '(') out += ')';
        break;
    }
    case 7:
    case 8: {
        out += "Math.";
        out += pick(in, kFunctions);
        out += '(';
        // The count, 0 to 3, ignores what the function expects, so missing and surplus arguments
        // occur as well.
        const int args = in.Next() % 4;
        for (int i = 0; i < args; ++i) {
            if (i > 0) out += ", ";
            generate(in, out, depth + 1);
        }
        out += ')';
        break;
    }
    case 9: {
        out += '(';
        generate(in, out, depth + 1);
        out += " ? ";
        generate(in, out, depth + 1);
        out += " : ";
        generate(in, out, depth + 1);
        out += ')';
        break;
    }
    case 10: {
        // Inside a Math call a bare comma would separate arguments instead of acting as the
        // operator.
        out += '(';
        generate(in, out, depth + 1);
        out += ", ";
        generate(in, out, depth + 1);
        out += ')';
        break;
    }
    default: {
        out += '(';
        generate(in, out, depth + 1);
        out += ')';
        break;
    }
    }
}

[[noreturn]] void mismatch(const std::string& program, const std::string& ours, const std::string& theirs) {
    std::fprintf(stderr, "program: %s\nours:    %s\ntheirs:  %s\n", program.c_str(), ours.c_str(), theirs.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string program;
    // Generated programs lose nothing to this marker: '=' is 61, which would pick case 1, as 1 or
    // 13 still do.
    if (size > 0 && data[0] == '=') {
        program.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    } else {
        Bytes in(data, size);
        generate(in, program, 0);
        // Empty input arrives here with "0" and reads another zero, giving "0;".
        if (in.Next() % 4 == 0) program += ";";
    }
    const auto ours = duktape::EvaluateArithmetic(program);
    // Declining a program is allowed; only accepted ones are compared.
    if (!ours) return 0;
    // A generous time budget: on a loaded machine the interpreter may be slow to start.
    const auto theirs = ranvex::platform::duktape::RunProgram(program, {std::chrono::seconds(10), 16u << 20});
    if (!theirs && theirs.error().kind == ranvex::ErrorKind::Timeout) return 0;
    // Any other failure, such as a syntax error, means the evaluator accepted a program the
    // interpreter cannot run.
    if (!theirs) mismatch(program, ours->text, "failed: " + theirs.error().message);
    if (ours->text != theirs->text || ours->truthy != theirs->truthy)
        mismatch(program, ours->text + (ours->truthy ? " (truthy)" : " (falsy)"),
                 theirs->text + (theirs->truthy ? " (truthy)" : " (falsy)"));
    return 0;
}
