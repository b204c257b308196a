/*
 * Turns the bytes of a register run into value text for a data type code. BytesToString returns
 * text kinds directly; for the others it checks the length, then sorts the bytes most significant
 * first, so that BCD can be read byte by byte and numbers gathered into one 64-bit word whatever
 * the register order. Floats go on to formatFloat, which places the decimal point by hand where
 * the library's plain form does not serve.
 */
#include "protocol/modbus/data_parser.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "protocol/modbus/data_type.h"

namespace ranvex::protocol::modbus {

namespace {

// Shortest round-trip digits laid out with the point in place, never in exponent form.
template <class F>
std::string formatFloat(F v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    if (v == 0) return std::signbit(v) ? "-0" : "0";

    char buf[64];
    // Below the first integer that the mantissa cannot follow, the library's plain form is
    // that layout; above it the library writes every digit of the exact value instead.
    constexpr F exactBelow = sizeof(F) == 4 ? F(16777216.0) : F(9007199254740992.0);
    if (std::fabs(v) < exactBelow) {
        const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        // Very small values overrun buf and fall through to the layout by hand: 1e-70 needs 72
        // characters.
        if (r.ec == std::errc()) return std::string(buf, static_cast<size_t>(r.ptr - buf));
    }
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    auto epos = sci.find('e');
    char digits[40];  // at most 17 significant digits
    int n = 0;
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits[n++] = c;
    }
    int exp = 0;
    std::string_view es = sci.substr(epos + 1);
    // from_chars accepts a leading minus but no plus.
    if (!es.empty() && es.front() == '+') es.remove_prefix(1);
    std::from_chars(es.data(), es.data() + es.size(), exp);

    const std::string_view d(digits, static_cast<size_t>(n));
    // Scientific form has one digit before the point: 1.5e+20 gives the digits 15 and point 21.
    const int point = exp + 1;  // digits before the decimal point
    std::string out;
    out.reserve(static_cast<size_t>(negative) + 2 + static_cast<size_t>(n) +
                static_cast<size_t>(point < 0 ? -point : point));
    if (negative) out.push_back('-');
    if (point <= 0) {
        out += "0.";
        // For 1e-70 point is -69, so 69 zeros come before the digit 1.
        out.append(static_cast<size_t>(-point), '0');
        out += d;
    } else if (point >= n) {
        out += d;
        // For 1.5e+20 this adds 19 zeros after 15.
        out.append(static_cast<size_t>(point - n), '0');
    } else {
        out += d.substr(0, static_cast<size_t>(point));
        out.push_back('.');
        out += d.substr(static_cast<size_t>(point));
    }
    return out;
}

}  // namespace

std::string FormatFloat32(float v) { return formatFloat(v); }
std::string FormatFloat64(double v) { return formatFloat(v); }

std::string bcdNibbleToString(uint8_t b, bool first) {
    int h = b >> 4;
    int l = b & 0x0F;
    // Each nibble is judged apart: 0xA5 gives "5" as the first byte and "05" as a later one.
    if (h > 9) h = 0;
    if (l > 9) l = 0;
    if (h != 0) return std::to_string(10 * h + l);
    if (first) return std::to_string(l);
    return "0" + std::to_string(l);
}

Result<std::string> BytesToString(std::span<const uint8_t> run, int code) {
    const DataTypeCodec* t = FindDataType(code);
    if (t == nullptr) {
        return Fail(ErrorKind::NotFound, "不支持当前的dataType数据类型: " + std::to_string(code));
    }
    if (t->kind == ValueKind::Text) return std::string(run.begin(), run.end());
    if (t->kind == ValueKind::TextToZero) {
        size_t n = 0;
        while (n < run.size() && run[n] != 0) ++n;
        return std::string(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // The copy below indexes run unchecked, so this test must come first; bytes beyond the code's
    // size are ignored.
    if (run.size() < static_cast<size_t>(t->bytes)) {
        return Fail(ErrorKind::Invalid, "index out of range [" + std::to_string(t->bytes - 1) + "] with length " +
                                            std::to_string(run.size()));
    }

    // Value bytes, most significant first.
    uint8_t be[8] = {};
    // Under CDAB the run 56 78 12 34 gives be 12 34 56 78.
    for (size_t i = 0; i < t->order.size(); ++i) be[t->order[i] - 'A'] = run[i];

    if (t->kind == ValueKind::Bcd) {
        std::string out;
        // 01 23 gives "123", while 00 05 gives "005", since later bytes keep both digits.
        for (int i = 0; i < t->bytes; ++i) out += bcdNibbleToString(be[i], i == 0);
        return out;
    }

    uint64_t u = 0;
    for (int i = 0; i < t->bytes; ++i) u = (u << 8) | be[i];
    const int bits = 8 * t->bytes;

    switch (t->kind) {
        case ValueKind::Unsigned:
            return std::to_string(u);
        case ValueKind::Signed: {
            // Sign extension: a 16-bit FFFE has its top bit set, gets ones above it and reads as
            // -2. At 64 bits the shift would be undefined, and the cast alone is enough.
            if (bits < 64 && (u >> (bits - 1)) != 0) u |= ~uint64_t{0} << bits;
            return std::to_string(static_cast<int64_t>(u));
        }
        case ValueKind::Float: {
            if (t->bytes == 4) {
                uint32_t w = static_cast<uint32_t>(u);
                float f;
                // The word holds the float's bit pattern, so the bits are copied, not converted.
                std::memcpy(&f, &w, sizeof f);
                return FormatFloat32(f);
            }
            double d;
            std::memcpy(&d, &u, sizeof d);
            return FormatFloat64(d);
        }
        default:
            break;
    }
    return Fail(ErrorKind::NotFound, "不支持当前的dataType数据类型: " + std::to_string(code));
}

}  // namespace ranvex::protocol::modbus
