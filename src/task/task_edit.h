#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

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

// First-in first-out orders between the HTTP routes and the monitor, at most `capacity`.
// Put waits while the queue is full; PutDroppingOldest discards the oldest order first.
class EditQueue : public platform::queue::BoundedQueue<TaskEdit> {
public:
    static constexpr std::size_t kCapacity = 10;

    explicit EditQueue(std::size_t capacity = kCapacity) : BoundedQueue({.Capacity = capacity}) {}

    // A start order waits while the queue is full; any other order takes out the oldest
    // waiting one when it is full. Never fails.
    void Send(TaskEdit order);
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
