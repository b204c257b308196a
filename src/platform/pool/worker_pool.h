#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/error/error.h"

namespace ranvex::platform::pool {

// Runs tasks on threads of its own, at most `capacity` at once. Threads are made on
// demand and retire after `idleRetire` without work (a retired thread is joined by the next
// Submit, Join or the destructor), so a pool sized for many long-lived
// tasks costs nothing while idle. A task goes to the thread that went idle last, so that
// threads left over from a burst stay without work and retire while the rest keep up
// with a steady stream. A submitter waits while every slot is busy; tasks may submit
// further tasks (a long-lived task waiting on work it hands out is fine as long as
// capacity leaves room for that work).
class WorkerPool {
public:
    explicit WorkerPool(std::size_t capacity,
                        std::chrono::milliseconds idleRetire = std::chrono::seconds(30));
    // Releases and joins every thread, so the tasks still running must end. On one of the
    // pool's own threads (the last holder let go in a task) that thread is left to end alone.
    ~WorkerPool();

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Hands task to an idle thread or a new one; waits while the pool is full.
    // Fails with ErrorKind::Closed once the pool is released.
    Result<void> Submit(std::function<void()> task);
    // Refuses further tasks and lets idle threads go. Does not wait for running tasks.
    void Release();
    // Release, then waits until every thread has ended or the deadline has passed, and joins
    // those that ended (retired ones too). True when none is left. Not from one of its tasks.
    bool Join(std::chrono::steady_clock::time_point deadline);
    // Tasks executing right now.
    std::size_t Running() const;
    // Live threads, running or idle.
    std::size_t Threads() const;
    std::size_t Cap() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ranvex::platform::pool
