#pragma once

#include <memory>

#include "config/config.h"

namespace ranvex::core {

// The decoded configuration file, published as a whole: a reader holding the
// pointer sees one consistent record while the watcher swaps in a new one.
// Never null; an empty record until the configuration is first decoded.
std::shared_ptr<const config::Server> AppConfig();
void SetAppConfig(std::shared_ptr<const config::Server> config);

}  // namespace ranvex::core
