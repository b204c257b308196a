#pragma once

#include <string>
#include <vector>

#include "platform/error/error.h"

namespace ranvex::platform::service {

struct CommandResult {
    int exit_status = -1;  // -1 when the child ended by a signal
    std::string output;    // standard output and standard error, interleaved
};

// Runs argv[0] (looked up on PATH) with the given arguments, never through a shell.
// Fails only when the program cannot be started.
Result<CommandResult> RunCommand(const std::vector<std::string>& argv);

}  // namespace ranvex::platform::service
