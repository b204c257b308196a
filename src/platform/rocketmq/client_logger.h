#pragma once

#include <memory>

#include "platform/log/log.h"

namespace ranvex::platform::rocketmq {

using LogFields = log::Fields;

// Replaces the logger every client of the process writes to; nullptr restores
// the default, which writes lines to standard error. The client itself never
// logs at fatal level: nothing in it may end the process.
void SetClientLogger(std::shared_ptr<log::Sink> logger);
std::shared_ptr<log::Sink> GetClientLogger();

}  // namespace ranvex::platform::rocketmq
