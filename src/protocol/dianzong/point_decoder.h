#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/base/entities.h"

namespace ranvex::protocol::dianzong {

// Why a point took no value from an answer: the error-level message, and the
// underlying error's text for the "error" field when there is one.
struct PointSkip {
    std::string message;
    std::string error;
};

// The value text of one point from the INFO characters of its group's answer, by the
// point's Start, Length, DataType and BinaryPosition. The answer is never changed.
std::expected<std::string, PointSkip> DecodePoint(const base::Point& point, std::string_view info,
                                                  const std::string& deviceCode);

// A single-precision value in plain decimal notation with the fewest digits that read
// back to it; NaN, +Inf, -Inf.
std::string FloatText(float v);

// A SlaveId text as a decimal integer (optional sign); none when it is not one.
std::optional<std::int64_t> ParseDecimal(std::string_view text);

// Whether text holds only hexadecimal digits (the empty text included).
bool IsHexText(std::string_view text);

}  // namespace ranvex::protocol::dianzong
