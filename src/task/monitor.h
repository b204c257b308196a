#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "task/task_edit.h"

namespace ranvex::task {

struct MonitorOptions {
    // Sleeps of the monitor (one second while the queue is empty) and of the restart
    // waiters (one-second steps). Default: the thread sleeps.
    std::function<void(std::chrono::milliseconds)> Sleep;
    // The loop goes on while this answers true; unset: for ever.
    std::function<bool()> KeepRunning;
};

// The process's monitor on TaskEditQueue(); never returns.
[[noreturn]] void MonitorTaskEdit();
// The loop on a given queue, for as long as options.KeepRunning allows.
void MonitorTaskEdit(EditQueue& queue, const MonitorOptions& options);

// Handles one order to its end on the calling thread (a restart's wait runs on the pool).
void HandleTaskEdit(const TaskEdit& order, const MonitorOptions& options = {});

// Starts the stored instance of that code when it is enabled.
void startPiByCode(const std::string& code);

}  // namespace ranvex::task
