#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "protocol/dianzong/write_plan.h"

namespace ranvex::protocol::dianzong {

// The bounded queue of control commands between the HTTP threads and the poll loop.
class WriteQueue {
public:
    explicit WriteQueue(std::size_t capacity = 1024) : capacity_(capacity) {}

    // Waits while the queue is full, at most until deadline; false when the command
    // could not be queued by then.
    bool Put(writeCmdVo cmd, std::chrono::steady_clock::time_point deadline);
    // The oldest command, without waiting.
    std::optional<writeCmdVo> TryTake();
    std::size_t Size() const;

private:
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notFull_;
    std::deque<writeCmdVo> items_;  // guarded by mu_
};

}  // namespace ranvex::protocol::dianzong
