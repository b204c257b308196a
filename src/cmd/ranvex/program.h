#pragma once

#include "platform/error/error.h"

namespace ranvex::cmd {

// The service program: Start hands the start-up to a thread of its own and
// returns at once; Stop returns without doing anything.
class Program {
public:
    Result<void> Start();
    Result<void> Stop();
};

}  // namespace ranvex::cmd
