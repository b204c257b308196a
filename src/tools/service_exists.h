#pragma once

#include <string>

namespace ranvex::tools {

// True when the service manager knows the service; false when it does not or
// cannot be asked.
bool CheckServiceExists(const std::string& name);

}  // namespace ranvex::tools
