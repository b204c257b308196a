/*
 * Turns the hexadecimal characters of an answer into the value text of a single point. DecodePoint
 * cuts the point's field out of the answer, looks its DataType up in a table of widths and byte
 * orders, puts the bytes in value order, folds them into 32 bits and prints them by kind. A point
 * that cannot be read comes back as a PointSkip instead of a value. The functions share no
 * changing state, so calls do not affect one another.
 */
#include "protocol/dianzong/point_decoder.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>

#include "protocol/base/point_prefix.h"

namespace ranvex::protocol::dianzong {

namespace {

enum class Kind { Bit, Unsigned, Signed, Float, Hex, HexReversed };

struct DataTypeCodec {
    int code;
    int bytes;                       // the Length the point must have; 0: any
    // Each index must stay below bytes, because DecodePoint uses it to cut two characters out of a
    // field of exactly that width.
    std::array<std::uint8_t, 4> order;  // byte i of the value is byte order[i] of the field
    Kind kind;
};

// For example, code 9 has the order 2, 3, 0, 1: the field "00004148" is rearranged to "41480000",
// which is the float 12.5.
constexpr DataTypeCodec kDataTypes[] = {
    {1, 1, {0}, Kind::Bit},
    {2, 2, {0, 1}, Kind::Unsigned},
    {3, 2, {0, 1}, Kind::Signed},
    {8, 4, {0, 1, 2, 3}, Kind::Float},
    {9, 4, {2, 3, 0, 1}, Kind::Float},
    {18, 1, {0}, Kind::Unsigned},
    {21, 4, {3, 2, 1, 0}, Kind::Float},
    {22, 2, {1, 0}, Kind::Unsigned},
    {23, 2, {1, 0}, Kind::Signed},
    {35, 4, {1, 0, 3, 2}, Kind::Float},
    {50, 0, {}, Kind::Hex},
    {51, 0, {}, Kind::HexReversed},
};

const DataTypeCodec* findType(std::int64_t code) {
    // A DataType of 0 is read as code 3, a signed 16-bit value with the high byte first.
    if (code == 0) code = 3;
    for (const auto& t : kDataTypes)
        if (t.code == code) return &t;
    return nullptr;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool IsHexText(std::string_view text) {
    for (char c : text)
        if (hexValue(c) < 0) return false;
    return true;
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        // from_chars takes a minus but no plus, so the plus is stripped by hand; without this test
        // "+-5" would pass as -5.
        if (!digits.empty() && digits.front() == '-') return std::nullopt;
    }
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // The number has to use up the whole text: "12a", a lone sign and a value beyond 64 bits all
    // give none.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}

std::string FloatText(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    // The shortest round-trip digits come in scientific form ("d.ddde+XX"); the fixed
    // form would print every integer digit of the stored value instead.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    if (ec != std::errc()) return "NaN";
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    int exponent = 0;
    const char* expBegin = text.data() + e + 1;
    // from_chars would stop at a plus sign and leave the exponent at 0; a minus it reads itself.
    if (*expBegin == '+') ++expBegin;
    std::from_chars(expBegin, text.data() + text.size(), exponent);

    std::string out;
    if (mantissa.front() == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    // The value is 0.digits × 10^(exponent + 1).
    const int point = exponent + 1;
    // The three cases by example: 0.05 is "5e-02", point -1, giving "0." + "0" + "5"; 1500 is
    // "1.5e+03", point 4, giving "15" + "00"; 12.5 is "1.25e+01", point 2, giving "12" + "." +
    // "5".
    if (point <= 0) {
        out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out.append(digits).append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point)).append(".").append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

std::expected<std::string, PointSkip> DecodePoint(const base::Point& p, std::string_view info,
                                                  const std::string& deviceCode) {
    const auto skip = [&](std::string text, std::string error = {}) {
        return std::unexpected(PointSkip{base::PointPrefix(deviceCode, p.Code) + text, std::move(error)});
    };
    const std::int64_t total = static_cast<std::int64_t>(info.size());
    // Start and Length count bytes, while info has two characters per byte. With 8 characters,
    // Start 2 and Length 2 just fit (2 × 4 = 8) and Start 3 is refused. Testing each number
    // against total first keeps the doubled sum from overflowing.
    if (p.Start < 0 || p.Length < 1 || p.Start > total || p.Length > total || 2 * (p.Start + p.Length) > total)
        return skip("配置的数据读取起始位置Start或者读取数据长度Length错误，读取到的数据总长度为" + std::to_string(total) +
                    ", Start为" + std::to_string(p.Start) + ", Length为" + std::to_string(p.Length));
    const std::string_view field = info.substr(static_cast<std::size_t>(2 * p.Start),
                                               static_cast<std::size_t>(2 * p.Length));
    const std::string dataType = std::to_string(p.DataType);

    const DataTypeCodec* codec = findType(p.DataType);
    if (!codec) return skip("读取的数据使用了不受支持的DataType:" + dataType);
    // Both hex kinds return before the blank and digit tests, so their text is passed on as
    // received.
    if (codec->kind == Kind::Hex) return std::string(field);
    if (codec->kind == Kind::HexReversed) {
        std::string out;
        out.reserve(field.size());
        // Walks back pair by pair, keeping the two digits of a byte together: "12AB34" becomes
        // "34AB12".
        for (std::size_t i = field.size(); i >= 2; i -= 2) out.append(field.substr(i - 2, 2));
        return out;
    }
    if (codec->kind == Kind::Bit) {
        if (p.Start != 0 || p.Length != 1)
            return skip("配置错误，使用DATAFLAG进行数据解析时，数据读取起始位Start必须为0，读取数据长度为1，当前配置的数据读取起始位Start为" +
                        std::to_string(p.Start) + ", 读取长度Length为" + std::to_string(p.Length));
        if (p.BinaryPosition < 1 || p.BinaryPosition > 8)
            return skip("配置错误，使用DATAFLAG进行数据解析时，必须配置BinaryPosition为1-8的整数，当前BinaryPosition为" +
                        std::to_string(p.BinaryPosition));
    } else if (p.Length != codec->bytes) {
        return skip("配置的读取的数据长度与数据解析类型不匹配，读取数据长度配置为" + std::to_string(p.Length) +
                    ", DataType:" + dataType + "解析所需数据长度为" + std::to_string(codec->bytes));
    }

    // The point's own copy, in value order.
    std::string ordered;
    ordered.reserve(field.size());
    for (int i = 0; i < codec->bytes; ++i) ordered.append(field.substr(2 * std::size_t{codec->order[i]}, 2));
    // Must come before the digit test, which would report an all-blank field as a parsing error. A
    // partly blank field does end there.
    if (ordered.find_first_not_of(' ') == std::string::npos)
        return skip("读取的数据返回内容为空格，说明此点位设备未监测");
    if (!IsHexText(ordered))
        return skip("读取的数据使用DataType:" + dataType + "解析数据失败", "invalid hexadecimal text: " + ordered);

    std::uint32_t raw = 0;
    // The widest table entry has four bytes, so at most eight digits are shifted in and none is
    // lost.
    for (char c : ordered) raw = raw << 4 | static_cast<std::uint32_t>(hexValue(c));
    switch (codec->kind) {
        // Position 1 is the highest bit: with raw 0x20, position 3 shifts by 5 and gives "1".
        case Kind::Bit: return std::string(1, static_cast<char>('0' + (raw >> (8 - p.BinaryPosition) & 1)));
        case Kind::Unsigned: return std::to_string(raw);
        // Narrowing to 16 bits brings the sign back: "FFFE" is 65534 and prints as -2.
        case Kind::Signed: return std::to_string(static_cast<std::int16_t>(static_cast<std::uint16_t>(raw)));
        case Kind::Float: return FloatText(std::bit_cast<float>(raw));
        default: return std::string(ordered);
    }
}

}  // namespace ranvex::protocol::dianzong
