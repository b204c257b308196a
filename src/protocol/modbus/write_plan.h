#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "protocol/base/write_step.h"

namespace ranvex::protocol::modbus {

// One queued write request.
struct WriteDataVo {
    std::string Function;  // "05", "06", "15" or "16"
    uint8_t SlaveId = 0;
    uint16_t Address = 0;
    uint16_t Quantity = 0;     // coils or registers; for "15"/"16" the count the payload holds
    std::vector<uint8_t> Data;  // register bytes ("05": FF 00 or 00 00); empty for "15"
    std::string CoilValStr;     // "15": one '1'/'0' per coil in address order
};

// The fields of a point the write path reads.
struct WritePoint {
    std::string Code;
    std::string Function;
    bool ReadSeparately = false;
    int64_t Start = 0;
    int64_t Length = 0;
    int64_t DataType = 0;
    std::string WriteValueFormula;
    std::string ValueFormula;
};

using base::FormulaRunner;

struct DeviceWrites {
    std::vector<WriteDataVo> Requests;  // "05"/"06" in point order, then the merged "15"/"16" runs
    std::string Lines;                  // one refusal line per refused point, each closed by "\n"
};

// Converts the requested values of one device's points (in the device's point order)
// into write requests. Every refusal is logged and answered with its line.
DeviceWrites PlanDeviceWrites(std::string_view deviceCode, std::string_view slaveIdText,
                              const std::vector<std::pair<WritePoint, std::string>>& selected,
                              const FormulaRunner& formula);

// Sorts requests of one function code by Address and merges each run of requests that
// continue one another into one request.
std::vector<WriteDataVo> MergeWriteRuns(std::vector<WriteDataVo> requests);

// The value bytes of a write-multiple-coils request: coil k is bit k mod 8 of byte k div 8.
std::vector<uint8_t> CoilBytes(std::string_view coilValStr);

}  // namespace ranvex::protocol::modbus
