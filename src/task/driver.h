#pragma once

#include <optional>
#include <string_view>

#include "protocol/base/driver.h"
#include "protocol/protocol_table.h"
#include "task/registries.h"

namespace ranvex::task {

using DriverFactory = protocol::base::Driver;
using protocol::base::DriverOf;
using protocol::RunPeriod;

// Wires the driver of one of the table's words, replacing an earlier one. False (nothing
// wired) for any other word or an incomplete factory. A word without a driver is stored
// and edited as any other, but not collected.
bool RegisterDriver(std::string_view word, DriverFactory factory);
void UnregisterDriver(std::string_view word);
std::optional<DriverFactory> FindDriver(std::string_view word);

}  // namespace ranvex::task
