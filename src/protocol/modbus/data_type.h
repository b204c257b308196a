#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace ranvex::protocol::modbus {

// How the bytes of a register run stand for a value.
enum class ValueKind { Unsigned, Signed, Float, Bcd, Text, TextToZero };

// One register layout. order lists the value's bytes in run order, A being the most
// significant byte: "CDAB" means the run holds C, D, A, B. Text kinds have no fixed size.
struct DataTypeCodec {
    int code;
    int bytes;
    std::string_view order;
    ValueKind kind;
};

inline constexpr DataTypeCodec kDataTypes[] = {
    {2, 2, "AB", ValueKind::Unsigned},
    {3, 2, "AB", ValueKind::Signed},
    {4, 4, "ABCD", ValueKind::Unsigned},
    {5, 4, "ABCD", ValueKind::Signed},
    {6, 4, "CDAB", ValueKind::Unsigned},
    {7, 4, "CDAB", ValueKind::Signed},
    {8, 4, "ABCD", ValueKind::Float},
    {9, 4, "CDAB", ValueKind::Float},
    {10, 8, "HGFEDCBA", ValueKind::Unsigned},
    {11, 8, "HGFEDCBA", ValueKind::Signed},
    {12, 8, "BADCFEHG", ValueKind::Unsigned},
    {13, 8, "BADCFEHG", ValueKind::Signed},
    {14, 8, "HGFEDCBA", ValueKind::Float},
    {15, 8, "BADCFEHG", ValueKind::Float},
    {16, 2, "AB", ValueKind::Bcd},
    {17, 4, "ABCD", ValueKind::Bcd},
    {18, 0, "", ValueKind::Text},
    {19, 0, "", ValueKind::TextToZero},
    {20, 4, "CDAB", ValueKind::Bcd},
    {21, 4, "DCBA", ValueKind::Float},
    {22, 2, "BA", ValueKind::Unsigned},
    {23, 2, "BA", ValueKind::Signed},
    {24, 4, "DCBA", ValueKind::Unsigned},
    {25, 4, "DCBA", ValueKind::Signed},
    {34, 4, "BADC", ValueKind::Unsigned},
    {35, 4, "BADC", ValueKind::Float},
    {36, 8, "GHEFCDAB", ValueKind::Float},
    {37, 8, "ABCDEFGH", ValueKind::Float},
};

// The position in kDataTypes of each code, -1 for a code not there. A code beyond the
// index's size fails to compile here.
inline constexpr auto kDataTypeIndex = [] {
    std::array<signed char, 38> index{};
    index.fill(-1);
    for (std::size_t i = 0; i < std::size(kDataTypes); ++i)
        index[static_cast<std::size_t>(kDataTypes[i].code)] = static_cast<signed char>(i);
    return index;
}();

// The layout of a code, or nullptr for a code the driver does not know.
constexpr const DataTypeCodec* FindDataType(int code) {
    if (code < 0 || code >= static_cast<int>(kDataTypeIndex.size())) return nullptr;
    const int i = kDataTypeIndex[static_cast<std::size_t>(code)];
    return i < 0 ? nullptr : &kDataTypes[i];
}

// A stored DataType of 0 means a signed 16-bit register.
constexpr int64_t EffectiveDataType(int64_t stored) { return stored == 0 ? 3 : stored; }

}  // namespace ranvex::protocol::modbus
