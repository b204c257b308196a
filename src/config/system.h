#pragma once

#include <string>

namespace ranvex::config {

// Decoded and read by nothing.
struct System {
    std::string Env;  // key "env"
};

}  // namespace ranvex::config
