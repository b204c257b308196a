#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
class EditQueue {
public:
    static constexpr std::size_t kCapacity = 10;

    explicit EditQueue(std::size_t capacity = kCapacity) : capacity_(capacity) {}
    EditQueue(const EditQueue&) = delete;
    EditQueue& operator=(const EditQueue&) = delete;

    // A start order waits while the queue is full; any other order takes out the oldest
    // waiting one when it is full. Never fails.
    void Send(TaskEdit order);
    // Waits while the queue is full.
    void Put(TaskEdit order);
    // When the queue is full, discards the oldest order first; drop and put are one step.
    void PutDroppingOldest(TaskEdit order);
    // The oldest order, without waiting.
    std::optional<TaskEdit> TryTake();
    // Waits until an order is queued or limit has passed.
    void WaitForOrder(std::chrono::milliseconds limit);
    std::size_t Size() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    std::deque<TaskEdit> orders_;  // guarded by mu_
};

// The process's queue (capacity 10), empty at start.
EditQueue& TaskEditQueue();

}  // namespace ranvex::task
