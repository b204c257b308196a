/*
 * Turns value text into the register bytes for a data type code. StringToBytes looks the code up
 * and picks an encoder by kind. The numeric encoders check the whole text and its range, build the
 * value as an integer or bit pattern of up to 64 bits, and hand it to layOut, which puts the bytes
 * in the code's order. Text kinds skip all that and copy their bytes. Failures come back as an
 * EncodeError that quotes the text or the code.
 */
#include "protocol/modbus/data_encoder.h"
#include "platform/text/ascii.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "protocol/modbus/data_type.h"

namespace ranvex::protocol::modbus {

namespace {

using Encoded = std::expected<std::vector<uint8_t>, EncodeError>;

std::unexpected<EncodeError> unreadable(std::string_view text, std::string_view why) {
    return std::unexpected(EncodeError{EncodeFailure::Unreadable,
                                       "parsing \"" + std::string(text) + "\": " + std::string(why)});
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Places the low `bytes` bytes of u, most significant first, in the code's run order.
std::vector<uint8_t> layOut(const DataTypeCodec& t, uint64_t u) {
    uint8_t be[8] = {};
    for (int i = t.bytes - 1; i >= 0; --i) {
        be[i] = static_cast<uint8_t>(u);
        u >>= 8;
    }
    std::vector<uint8_t> run(t.order.size());
    // For CDAB and 0x12345678, be holds 12 34 56 78 and run becomes 56 78 12 34.
    for (size_t i = 0; i < t.order.size(); ++i) run[i] = be[t.order[i] - 'A'];
    return run;
}

Encoded encodeUnsigned(std::string_view text, const DataTypeCodec& t) {
    if (text.empty()) return unreadable(text, "invalid syntax");
    // from_chars would stop quietly at the first non-digit, so the whole text is checked
    // beforehand; a sign is refused too.
    for (char c : text) {
        if (!isDigit(c)) return unreadable(text, "invalid syntax");
    }
    uint64_t v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    const int bits = 8 * t.bytes;
    // A shift by 64 would be undefined, hence the test on bits. In two bytes 65535 passes, while
    // 65536 >> 16 is 1 and is refused.
    if (r.ec != std::errc{} || (bits < 64 && (v >> bits) != 0)) return unreadable(text, "value out of range");
    return layOut(t, v);
}

Encoded encodeSigned(std::string_view text, const DataTypeCodec& t) {
    std::string_view body = text;
    bool neg = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        neg = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return unreadable(text, "invalid syntax");
    for (char c : body) {
        if (!isDigit(c)) return unreadable(text, "invalid syntax");
    }
    uint64_t mag = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), mag);
    const int bits = 8 * t.bytes;
    const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
    // The negative side reaches one further: in two bytes limit is 32768, so -32768 passes and
    // 32768 does not.
    if (r.ec != std::errc{} || mag > limit || (!neg && mag == limit)) return unreadable(text, "value out of range");
    // Two's complement in 64 bits; layOut keeps the low bytes, so -2 in two bytes is FF FE.
    uint64_t v = neg ? (~mag + 1) : mag;
    return layOut(t, v);
}

// Whether a number that from_chars found out of range is too large (not too small).
// digits: mantissa digits without the point, intLen of them before it; exp10or2 the
// written exponent; digitWeight the exponent step of one digit (1 decimal, 4 hex).
bool isOverflow(std::string_view digits, size_t intLen, long long exp, int digitWeight) {
    size_t i = 0;
    while (i < digits.size() && digits[i] == '0') ++i;
    // A zero mantissa cannot overflow, whatever the exponent.
    if (i == digits.size()) return false;
    // lead is the exponent of the first non-zero digit: 0.001e-400 has digits 0001 and intLen 1,
    // so lead is -3 and the sum, -403, means too small.
    long long lead = (static_cast<long long>(intLen) - 1 - static_cast<long long>(i)) * digitWeight;
    return lead + exp >= 0;
}

long long saturatedExponent(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        s.remove_prefix(1);
    }
    long long e = 0;
    for (char c : s) {
        // Growth stops once e reaches 1'000'000'000, so e cannot overflow however many digits
        // follow.
        if (e < 1'000'000'000) e = e * 10 + (c - '0');
    }
    return neg ? -e : e;
}

// A float text: decimal, hexadecimal ("0x" mantissa "p" exponent), "NaN", or an
// optionally signed "Inf"/"Infinity", letters in any case.
template <class F>
std::expected<F, std::string> parseFloat(std::string_view text) {
    std::string_view s = text;
    bool neg = false;
    bool signed_ = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        neg = s.front() == '-';
        signed_ = true;
        s.remove_prefix(1);
    }
    if (platform::text::EqualFold(s, "inf") || platform::text::EqualFold(s, "infinity")) {
        return neg ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
    }
    // A signed nan falls through and fails below for want of digits.
    if (!signed_ && platform::text::EqualFold(s, "nan")) return std::numeric_limits<F>::quiet_NaN();

    bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    // from_chars takes hexadecimal digits without the 0x, so the prefix is cut here.
    std::string_view body = hex ? s.substr(2) : s;
    auto digitOk = hex ? isHexDigit : isDigit;

    // mantissa
    size_t p = 0;
    std::string digits;
    size_t intLen = 0;
    while (p < body.size() && digitOk(body[p])) digits.push_back(body[p++]);
    intLen = digits.size();
    if (p < body.size() && body[p] == '.') {
        ++p;
        while (p < body.size() && digitOk(body[p])) digits.push_back(body[p++]);
    }
    if (digits.empty()) return std::unexpected("invalid syntax");
    // exponent: required for hex, optional for decimal
    long long exp = 0;
    bool hasExp = false;
    // In hexadecimal, e is a digit the mantissa loop has already taken, so only p can start the
    // exponent.
    if (p < body.size() && (hex ? (body[p] == 'p' || body[p] == 'P') : (body[p] == 'e' || body[p] == 'E'))) {
        size_t q = p + 1;
        if (q < body.size() && (body[q] == '+' || body[q] == '-')) ++q;
        size_t firstDigit = q;
        while (q < body.size() && isDigit(body[q])) ++q;
        // from_chars would read "1e" as 1 and leave the e; here it is an error.
        if (q == firstDigit) return std::unexpected("invalid syntax");
        exp = saturatedExponent(body.substr(p + 1, q - p - 1));
        hasExp = true;
        p = q;
    }
    if (p != body.size() || (hex && !hasExp)) return std::unexpected("invalid syntax");

    F v{};
    auto r = std::from_chars(body.data(), body.data() + body.size(), v,
                             hex ? std::chars_format::hex : std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars reports too large and too small alike. The weight is 4 for hexadecimal
        // because one digit spans four powers of two.
        if (isOverflow(digits, intLen, exp, hex ? 4 : 1)) return std::unexpected("value out of range");
        v = 0;  // underflow rounds to zero
    } else if (r.ec != std::errc{} || r.ptr != body.data() + body.size()) {
        return std::unexpected("invalid syntax");
    }
    // The sign was cut off before reading and is put back here, so "-0" keeps its sign bit.
    return neg ? -v : v;
}

Encoded encodeFloat(std::string_view text, const DataTypeCodec& t) {
    // Reading straight into the target width rounds once and judges the range by that width: 1e39
    // fails as a float but passes as a double.
    if (t.bytes == 4) {
        auto f = parseFloat<float>(text);
        if (!f) return unreadable(text, f.error());
        uint32_t w;
        std::memcpy(&w, &*f, sizeof w);
        return layOut(t, w);
    }
    auto d = parseFloat<double>(text);
    if (!d) return unreadable(text, d.error());
    uint64_t w;
    std::memcpy(&w, &*d, sizeof w);
    return layOut(t, w);
}

Encoded encodeBcd(std::string_view text, const DataTypeCodec& t) {
    const size_t width = 2 * static_cast<size_t>(t.bytes);  // digits
    if (text.size() > width) {
        return std::unexpected(EncodeError{EncodeFailure::BcdTooLong, "bcd text \"" + std::string(text) + "\" too long"});
    }
    // Padding counts characters, not bytes; a text that is not all digits then fails at
    // its first bad pair either way.
    size_t chars = 0;
    for (char c : text) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted.
        if ((static_cast<uint8_t>(c) & 0xC0) != 0x80) ++chars;
    }
    std::string padded(chars < width ? width - chars : 0, '0');
    padded += text;
    for (char c : padded) {
        if (!isDigit(c)) {
            return std::unexpected(EncodeError{EncodeFailure::BcdPairUnreadable,
                                               "bcd pair of \"" + std::string(text) + "\" is not a decimal number"});
        }
    }
    // Only ASCII digits are left by now, so padded is exactly width long and the pairs below stay
    // inside it.
    uint64_t u = 0;
    for (size_t i = 0; i < width; i += 2) {
        // Each digit pair becomes one byte: "123" in two bytes is padded to "0123" and gives 01
        // 23.
        u = (u << 8) | static_cast<uint64_t>(((padded[i] - '0') << 4) | (padded[i + 1] - '0'));
    }
    return layOut(t, u);
}

}  // namespace

std::expected<std::vector<uint8_t>, EncodeError> StringToBytes(std::string_view text, int code) {
    const DataTypeCodec* t = FindDataType(code);
    if (t == nullptr) {
        return std::unexpected(EncodeError{EncodeFailure::Unsupported, "unsupported data type " + std::to_string(code)});
    }
    switch (t->kind) {
        case ValueKind::Unsigned:
            return encodeUnsigned(text, *t);
        case ValueKind::Signed:
            return encodeSigned(text, *t);
        case ValueKind::Float:
            return encodeFloat(text, *t);
        case ValueKind::Bcd:
            return encodeBcd(text, *t);
        case ValueKind::Text:
        case ValueKind::TextToZero:
            // Text goes out byte for byte; its length alone sets the size of the run.
            return std::vector<uint8_t>(text.begin(), text.end());
    }
    return std::unexpected(EncodeError{EncodeFailure::Unsupported, "unsupported data type " + std::to_string(code)});
}

}  // namespace ranvex::protocol::modbus
