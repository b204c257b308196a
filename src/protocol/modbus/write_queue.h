#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "protocol/modbus/write_plan.h"

namespace ranvex::protocol::modbus {

// The bounded queue of writes between the HTTP threads and the instance loop. It
// accepts entries only while open: before the loop opens it and after the loop closes
// it a Put is refused at once, and a Put waiting on a full queue is woken by Close.
class WriteQueue {
public:
    explicit WriteQueue(std::size_t capacity = 1024) : capacity_(capacity) {}

    void Open();
    // Refuses further entries, wakes waiting senders and drops what is still queued.
    void Close();
    // Waits while the queue is full; false when the queue is not open (or closes meanwhile).
    bool Put(WriteDataVo vo);
    // The oldest entry, without waiting.
    std::optional<WriteDataVo> TryTake();
    std::size_t Size() const;

private:
    enum class State { Fresh, Open, Closed };
    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notFull_;
    State state_ = State::Fresh;     // guarded by mu_
    std::deque<WriteDataVo> items_;  // guarded by mu_
};

}  // namespace ranvex::protocol::modbus
