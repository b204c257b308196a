#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ranvex::protocol::modbus {

// The fields of a point that say where its value lies in a group's answer.
struct DecodePoint {
    std::string_view Function;
    int64_t Start = 0;
    int64_t Length = 0;
    int64_t DataType = 0;
    int64_t BinaryPosition = 0;
    int64_t BinaryLength = 0;
};

enum class DecodeOutcome {
    Value,       // Text is the value
    BadType,     // the data type cannot decode the bytes: pass over this point (Text: why)
    NoCoilData,  // a coil or input beyond the answer: the group's decoding ends
    OutOfRange,  // bytes or bits beyond the point's data: the group's decoding ends (Text: why)
};

struct Decoded {
    DecodeOutcome Outcome = DecodeOutcome::Value;
    std::string Text;
};

// The value text of one point of a group whose first point starts at base.
Decoded DecodePointValue(std::span<const uint8_t> answer, int64_t base, const DecodePoint& p);

}  // namespace ranvex::protocol::modbus
