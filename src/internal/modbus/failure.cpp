/*
 * Turns exception codes and the detail records of failures into the text used in error messages.
 */
#include "internal/modbus/failure.h"

namespace ranvex::internal::modbus {

namespace {

struct ExceptionNameRow {
    std::uint8_t code;
    std::string_view name;
};
// The codes have gaps at 7 and 9, so the lookup compares codes instead of indexing.
constexpr ExceptionNameRow kExceptionNames[] = {
    {1, "illegal function"},
    {2, "illegal data address"},
    {3, "illegal data value"},
    {4, "server device failure"},
    {5, "acknowledge"},
    {6, "server device busy"},
    {8, "memory parity error"},
    {10, "gateway path unavailable"},
    {11, "gateway target device failed to respond"},
};

}  // namespace

std::string_view ExceptionName(std::uint8_t code) {
    for (const auto& row : kExceptionNames)
        if (row.code == code) return row.name;
    return "unknown";
}

std::string ModbusError::Text() const {
    // to_string prints the bytes as decimal numbers, so function code 0x83 shows as 131.
    return "modbus: exception '" + std::to_string(ExceptionCode) + "' (" + std::string(ExceptionName(ExceptionCode)) +
           "), function '" + std::to_string(FunctionCode) + "'";
}

std::string TranIdError::Text() const {
    return "modbus: response transaction id " + std::to_string(ResTranId) + " does not match request " +
           std::to_string(ReqTranId);
}

}  // namespace ranvex::internal::modbus
