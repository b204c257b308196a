#pragma once

#include <functional>

#include "platform/error/error.h"

namespace ranvex::cmd {

// The service program: Start hands the start-up to a thread of its own and
// returns at once; Stop waits (a few seconds at most) for a shutdown that a signal
// has begun to release the pool and close the databases, and does nothing else.
class Program {
public:
    Result<void> Start();
    Result<void> Stop();
};

// The collection engine's entry points as the start-up calls them, each on a thread of
// its own once the pool exists. Set by the wiring before Start; unset ones are skipped.
struct StartupHooks {
    std::function<void()> StartTask;        // starts every enabled protocol instance, then returns
    std::function<void()> MonitorTaskEdit;  // takes task-edit orders for the process's life
};
StartupHooks& Startup();

}  // namespace ranvex::cmd
