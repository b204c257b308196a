/*
 * Passes writes from blocking senders to a polling taker, with one mutex guarding both the state
 * and the entries.
 */
#include "protocol/modbus/write_queue.h"

namespace ranvex::protocol::modbus {

void WriteQueue::Open() {
    std::lock_guard lock(mu_);
    // Only a fresh queue opens, so an Open that comes after Close cannot revive it.
    if (state_ == State::Fresh) state_ = State::Open;
}

void WriteQueue::Close() {
    {
        std::lock_guard lock(mu_);
        state_ = State::Closed;
        items_.clear();
    }
    notFull_.notify_all();
}

bool WriteQueue::Put(WriteDataVo vo) {
    std::unique_lock lock(mu_);
    // Leaving the open state also ends the wait, hence the second check of the state below.
    notFull_.wait(lock, [&] { return state_ != State::Open || items_.size() < capacity_; });
    if (state_ != State::Open) return false;
    items_.push_back(std::move(vo));
    return true;
}

std::optional<WriteDataVo> WriteQueue::TryTake() {
    std::optional<WriteDataVo> out;
    {
        std::lock_guard lock(mu_);
        if (items_.empty()) return out;
        out = std::move(items_.front());
        items_.pop_front();
    }
    // One entry left, so one waiting sender can proceed.
    notFull_.notify_one();
    return out;
}

std::size_t WriteQueue::Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
}

}  // namespace ranvex::protocol::modbus
