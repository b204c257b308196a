#pragma once

#include "config/sqlite.h"
#include "config/system.h"
#include "config/zap.h"

namespace ranvex::config {

// The decoded configuration file.
struct Server {
    ranvex::config::Zap Zap;        // key "zap"
    ranvex::config::System System;  // key "system"
    ranvex::config::Sqlite Sqlite;  // key "sqlite"
};

}  // namespace ranvex::config
