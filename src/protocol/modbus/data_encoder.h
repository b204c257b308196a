#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace ranvex::protocol::modbus {

enum class EncodeFailure {
    Unreadable,         // not a number of the code's kind, or out of its range
    BcdTooLong,         // more digits than the BCD code holds
    BcdPairUnreadable,  // a pair of BCD characters is not a decimal number
    Unsupported,        // a code outside the table
};

struct EncodeError {
    EncodeFailure failure;
    std::string message;  // the reader's error, for the log
};

// The register run that writes value text with data type code; decoding the run with
// the same code gives the value back.
std::expected<std::vector<uint8_t>, EncodeError> StringToBytes(std::string_view text, int code);

}  // namespace ranvex::protocol::modbus
