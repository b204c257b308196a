#pragma once
// The number of threads this process has now, as the kernel counts them.

#include <cstddef>
#include <fstream>
#include <string>

namespace ranvex::testing {

inline std::size_t ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    return 0;
}

}  // namespace ranvex::testing
