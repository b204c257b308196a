/*
 * Passes commands in first-in, first-out order from writers that may wait for room to a reader
 * that does not wait for a command, with each take waking one writer.
 */
#include "protocol/dianzong/write_queue.h"

namespace ranvex::protocol::dianzong {

bool WriteQueue::Put(writeCmdVo cmd, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    // The condition is tested before the clock, so a deadline already past still succeeds when
    // there is room.
    if (!notFull_.wait_until(lock, deadline, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(cmd));
    return true;
}

std::optional<writeCmdVo> WriteQueue::TryTake() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    writeCmdVo cmd = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return cmd;
}

std::size_t WriteQueue::Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

}  // namespace ranvex::protocol::dianzong
