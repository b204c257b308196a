#pragma once

#include <string>

#include "core/logger.h"
#include "platform/error/error.h"

namespace ranvex::core {

// Builds the process logger from the current configuration's zap settings:
// creates the log folder when missing, writes `file_name` inside it, and
// installs the result as the core of AppLogger(), which it returns.
Logger& Zap(const std::string& file_name);

// True only when `path` names an existing directory.
Result<bool> PathExists(const std::string& path);

}  // namespace ranvex::core
