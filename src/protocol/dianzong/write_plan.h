#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "protocol/base/entities.h"
#include "protocol/base/write_step.h"

namespace ranvex::protocol::dianzong {

// One control command; equal commands of one request are sent once.
struct writeCmdVo {
    std::string Version;    // point Ver
    std::uint8_t Address = 0;  // device address
    std::string Cid1;       // point Cid1
    std::string Cid2;       // point Function
    std::string CommdInfo;  // the value after its write formula

    bool operator==(const writeCmdVo&) const = default;
};

using base::FormulaRunner;

struct DeviceCommands {
    std::vector<writeCmdVo> Commands;  // in point order, without repeats
    std::string Lines;                 // one refusal line per refused device or point, each closed by "\n"
};

// The commands for the requested points of one device (in its point order, each with its
// value). Every refusal is logged at error level and answered with its line.
DeviceCommands PlanDeviceCommands(const base::Device& device,
                                  const std::vector<std::pair<const base::Point*, std::string>>& requested,
                                  const FormulaRunner& formula);

}  // namespace ranvex::protocol::dianzong
