#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace ranvex::platform::queue {

struct QueueOptions {
    std::size_t Capacity = 1024;
    // A gated queue refuses entries until Open and again after Close; any other queue is
    // open from the start.
    bool Gated = false;
};

// A first-in first-out queue of at most Capacity entries between threads. Entries are
// accepted only while it is open; Close refuses further entries, wakes waiting senders
// and drops what is still queued. Open never opens a closed queue again; only Reopen does,
// for a queue that outlives the run of its users.
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(QueueOptions options = {})
        : capacity_(options.Capacity), state_(options.Gated ? State::Fresh : State::Open) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    void Open() {
        std::lock_guard lock(mu_);
        if (state_ == State::Fresh) state_ = State::Open;
    }

    void Reopen() {
        std::lock_guard lock(mu_);
        if (state_ == State::Closed) state_ = State::Open;
    }

    void Close() {
        {
            std::lock_guard lock(mu_);
            state_ = State::Closed;
            items_.clear();
        }
        notFull_.notify_all();
        notEmpty_.notify_all();
    }

    // Waits while the queue is full; false when it is not open (or closes meanwhile).
    bool Put(T item) {
        std::unique_lock lock(mu_);
        notFull_.wait(lock, [&] { return state_ != State::Open || items_.size() < capacity_; });
        return pushLocked(std::move(item));
    }

    // Waits while the queue is full, at most until deadline; false when the entry could
    // not be queued by then.
    bool Put(T item, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mu_);
        if (!notFull_.wait_until(lock, deadline, [&] { return state_ != State::Open || items_.size() < capacity_; }))
            return false;
        return pushLocked(std::move(item));
    }

    // When the queue is full, discards the oldest entries first; drop and put are one step.
    bool PutDroppingOldest(T item) {
        std::lock_guard lock(mu_);
        while (!items_.empty() && items_.size() >= capacity_) items_.pop_front();
        return pushLocked(std::move(item));
    }

    // Puts an entry after `merge` has looked at the waiting ones: under the queue's lock it may
    // take waiting entries out, and answers false when the entry need not be queued at all.
    // While the queue is full the sender waits, and merges again once room has been made, so
    // entries queued meanwhile are looked at too. False when it is not open.
    template <class Merge>
    bool PutMerging(T item, Merge merge) {
        std::unique_lock lock(mu_);
        for (;;) {
            if (state_ != State::Open) return false;
            const std::size_t had = items_.size();
            const bool keep = merge(items_, static_cast<const T&>(item));
            if (items_.size() < had) notFull_.notify_all();
            if (!keep) return true;
            if (items_.size() < capacity_) return pushLocked(std::move(item));
            notFull_.wait(lock);
        }
    }

    // The oldest entry, without waiting.
    std::optional<T> TryTake() {
        std::optional<T> out;
        {
            std::lock_guard lock(mu_);
            if (items_.empty()) return out;
            out = std::move(items_.front());
            items_.pop_front();
        }
        notFull_.notify_one();
        return out;
    }

    // Waits until an entry is queued, the queue closes, `done` (when given) answers true, or
    // limit has passed. `done` is asked under the queue's lock: whoever makes it true then
    // calls Wake, so that a wait under way sees it.
    void WaitForEntry(std::chrono::milliseconds limit, const std::function<bool()>& done = nullptr) {
        std::unique_lock lock(mu_);
        notEmpty_.wait_for(lock, limit,
                           [&] { return !items_.empty() || state_ == State::Closed || (done && done()); });
    }
    void Wake() {
        { std::lock_guard lock(mu_); }
        notEmpty_.notify_all();
    }

    std::size_t Size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }

private:
    enum class State { Fresh, Open, Closed };

    bool pushLocked(T item) {
        if (state_ != State::Open) return false;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }

    const std::size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable notFull_;
    std::condition_variable notEmpty_;
    State state_;          // guarded by mu_
    std::deque<T> items_;  // guarded by mu_
};

}  // namespace ranvex::platform::queue
