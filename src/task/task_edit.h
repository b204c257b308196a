#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/queue/bounded_queue.h"
#include "platform/stop/stop_signal.h"

namespace ranvex::task {

inline constexpr std::string_view kStartPi = "startPi";
inline constexpr std::string_view kStopPi = "stopPi";
inline constexpr std::string_view kRestartPi = "restartPi";
inline constexpr std::string_view kRefreshDeviceConfig = "refreshDeviceConfig";

// One order for the running collection.
struct TaskEdit {
    std::string Protocol;  // protocol word; empty in a device refresh
    std::string Type;      // "startPi", "stopPi", "restartPi", "refreshDeviceConfig"
    std::string Code;      // instance code; the device code for a refresh
};

// True when `later`, handled after `earlier`, leaves nothing for `earlier` to do: a stop or
// restart of the same word and code after any order for that instance, a start after a start
// of it, a refresh of the same device after a refresh. (A start after a stop or a restart is
// not: together they restart the instance, the start alone leaves the old object running.)
bool MakesMoot(const TaskEdit& later, const TaskEdit& earlier);

// First-in first-out orders between the HTTP routes and the monitor, at most `capacity`.
// No order its sender was told is queued is thrown away unless a later one makes it moot.
class EditQueue : public platform::queue::BoundedQueue<TaskEdit> {
public:
    static constexpr std::size_t kCapacity = 10;

    explicit EditQueue(std::size_t capacity = kCapacity) : BoundedQueue({.Capacity = capacity}) {}

    // Takes out the waiting orders the new one makes moot (a refresh of a device that already
    // waits is absorbed by the waiting one instead), then queues it, waiting while the queue
    // is still full. Orders of every type go this way. Fails (Closed) when the queue is closed,
    // also when it closes while the sender waits: the order is not queued.
    [[nodiscard]] Result<void> Send(TaskEdit order);
    // Throwing away the oldest order is what this queue must never do.
    bool PutDroppingOldest(TaskEdit) = delete;
    // Waits until an order is queued, `stop` (when given) has fired or limit has passed; the
    // stopper calls Wake after firing it.
    void WaitForOrder(std::chrono::milliseconds limit, const platform::stop::StopSignal* stop = nullptr) {
        if (!stop) return WaitForEntry(limit);
        WaitForEntry(limit, [stop] { return stop->Fired(); });
    }
};

// The process's queue (capacity 10), empty at start.
EditQueue& TaskEditQueue();

}  // namespace ranvex::task
