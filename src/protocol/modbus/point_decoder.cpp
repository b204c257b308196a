/*
 * Cuts one point's value out of the answer to a group read and returns it as text. Coils and
 * discrete inputs yield a single bit, registers a byte range that is either sliced into bits or
 * converted by data type. Positions are checked before the bytes are touched, and a bad one comes
 * back as an outcome the caller can act on.
 */
#include "protocol/modbus/point_decoder.h"

#include <cstdint>

#include "protocol/modbus/data_parser.h"
#include "protocol/modbus/data_type.h"
#include "protocol/modbus/read_group.h"
#include "tools/binary_string.h"

namespace ranvex::protocol::modbus {

namespace {

// Offsets are worked out in 128 bits so that no configured Start or Length overflows.
using Wide = __int128;

std::string wideText(Wide v) {
    if (v >= INT64_MIN && v <= INT64_MAX) return std::to_string(static_cast<int64_t>(v));
    const bool negative = v < 0;
    std::string digits;
    do {
        // The remainder of a negative value is negative in C++, so the digit is negated instead of
        // v, whose lowest value has no positive counterpart.
        const int digit = static_cast<int>(v % 10);
        digits.insert(digits.begin(), static_cast<char>('0' + (negative ? -digit : digit)));
        v /= 10;
    } while (v != 0);
    return negative ? "-" + digits : digits;
}

Decoded outOfRange(Wide from, Wide to, std::size_t size) {
    return {DecodeOutcome::OutOfRange,
            "slice bounds out of range [" + wideText(from) + ":" + wideText(to) + "] with length " + std::to_string(size)};
}

}  // namespace

Decoded DecodePointValue(std::span<const uint8_t> answer, int64_t base, const DecodePoint& p) {
    const Wide d = static_cast<Wide>(p.Start) - base;
    if (p.Function == "01" || p.Function == "02") {
        if (d < 0 || d >= 8 * static_cast<Wide>(answer.size())) return {DecodeOutcome::NoCoilData, {}};
        // Bits are packed lowest first: offset 10 is bit 2 of byte 1.
        const bool on = (answer[static_cast<std::size_t>(d / 8)] >> (d % 8)) & 1;
        return {DecodeOutcome::Value, on ? "1" : "0"};
    }

    // A register takes two bytes: offset 3 with an effective length of 2 covers bytes 6 to 9.
    const Wide from = 2 * d;
    const Wide to = from + 2 * static_cast<Wide>(EffectiveLength(p.Length));
    if (from < 0 || to > static_cast<Wide>(answer.size())) return outOfRange(from, to, answer.size());
    auto bytes = answer.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));

    if (p.BinaryPosition >= 1 && p.BinaryLength >= 1) {
        const std::string bits = tools::BytesToBinaryString(bytes);
        const int64_t n = static_cast<int64_t>(bits.size());
        // BinaryPosition counts from 1 at the right end. In 16 bits, position 1 with length 4
        // gives last 15 and first 12, the lowest four bits.
        const int64_t last = n - p.BinaryPosition;  // index of the wanted least significant bit
        const Wide first = static_cast<Wide>(last) - p.BinaryLength + 1;
        if (last < 0 || first < 0) return outOfRange(first, static_cast<Wide>(last) + 1, bits.size());
        if (p.BinaryLength == 1) return {DecodeOutcome::Value, bits[static_cast<std::size_t>(last)] == '1' ? "1" : "0"};
        return {DecodeOutcome::Value, bits.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(p.BinaryLength))};
    }

    const int64_t code = EffectiveDataType(p.DataType);
    // The second test refuses a code too large for int, which could otherwise be cut down to a
    // known one.
    if (FindDataType(static_cast<int>(code)) == nullptr || code != static_cast<int>(code)) {
        return {DecodeOutcome::BadType, "不支持当前的dataType数据类型: " + std::to_string(code)};
    }
    auto text = BytesToString(bytes, static_cast<int>(code));
    if (text) return {DecodeOutcome::Value, std::move(*text)};
    // The caller ends the group on OutOfRange but skips just this point on BadType, so the kind of
    // error decides how far decoding goes.
    if (text.error().kind == ErrorKind::Invalid) return {DecodeOutcome::OutOfRange, text.error().message};
    return {DecodeOutcome::BadType, text.error().message};
}

}  // namespace ranvex::protocol::modbus
