#include "protocol/modbus/point_decoder.h"

#include "protocol/modbus/data_parser.h"
#include "protocol/modbus/data_type.h"
#include "protocol/modbus/read_group.h"
#include "tools/binary_string.h"

namespace ranvex::protocol::modbus {

namespace {

Decoded outOfRange(int64_t from, int64_t to, std::size_t size) {
    return {DecodeOutcome::OutOfRange, "slice bounds out of range [" + std::to_string(from) + ":" + std::to_string(to) +
                                           "] with length " + std::to_string(size)};
}

}  // namespace

Decoded DecodePointValue(std::span<const uint8_t> answer, int64_t base, const DecodePoint& p) {
    const int64_t d = p.Start - base;
    if (p.Function == "01" || p.Function == "02") {
        if (d < 0 || d >= 8 * static_cast<int64_t>(answer.size())) return {DecodeOutcome::NoCoilData, {}};
        const bool on = (answer[static_cast<std::size_t>(d / 8)] >> (d % 8)) & 1;
        return {DecodeOutcome::Value, on ? "1" : "0"};
    }

    const int64_t from = 2 * d;
    const int64_t to = from + 2 * EffectiveLength(p.Length);
    if (from < 0 || to > static_cast<int64_t>(answer.size())) return outOfRange(from, to, answer.size());
    auto bytes = answer.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from));

    if (p.BinaryPosition >= 1 && p.BinaryLength >= 1) {
        const std::string bits = tools::BytesToBinaryString(bytes);
        const int64_t n = static_cast<int64_t>(bits.size());
        const int64_t last = n - p.BinaryPosition;  // index of the wanted least significant bit
        const int64_t first = last - p.BinaryLength + 1;
        if (last < 0 || first < 0) return outOfRange(first, last + 1, bits.size());
        if (p.BinaryLength == 1) return {DecodeOutcome::Value, bits[static_cast<std::size_t>(last)] == '1' ? "1" : "0"};
        return {DecodeOutcome::Value, bits.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(p.BinaryLength))};
    }

    const int64_t code = EffectiveDataType(p.DataType);
    if (FindDataType(static_cast<int>(code)) == nullptr || code != static_cast<int>(code)) {
        return {DecodeOutcome::BadType, "不支持当前的dataType数据类型: " + std::to_string(code)};
    }
    auto text = BytesToString(bytes, static_cast<int>(code));
    if (text) return {DecodeOutcome::Value, std::move(*text)};
    if (text.error().kind == ErrorKind::Invalid) return {DecodeOutcome::OutOfRange, text.error().message};
    return {DecodeOutcome::BadType, text.error().message};
}

}  // namespace ranvex::protocol::modbus
