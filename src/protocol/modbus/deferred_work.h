#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ranvex::protocol::modbus {

// Work a polling loop leaves for later: the decodings and settlings of collections whose
// requests are made, run in the order added, one item at a time. The loop either runs it
// itself (Run) while its next answer is on the way, or hands it off (Start) to a worker pool
// task that drains the queue and ends once it is empty. Add only queues, so the loop can
// start a hand-off while an answer is on the way and keep the wake-up off its own path.
// Without a pool, or once the pool refuses, Start runs the work on the caller.
class DeferredWork {
public:
    DeferredWork();
    ~DeferredWork();  // waits for the work under way; what is still queued runs first
    DeferredWork(const DeferredWork&) = delete;
    DeferredWork& operator=(const DeferredWork&) = delete;

    void Add(std::function<void()> work);
    // Runs the queued work, and what it adds, on the caller; while a hand-off is under way
    // it returns at once and that drain takes the queue.
    void Run();
    // Starts the queued work unless it is already running or fewer than `atLeast` items
    // are queued; returns at once.
    void Start(std::size_t atLeast = 1);
    // Starts the queued work and waits until it and everything it added has run.
    void Wait();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ranvex::protocol::modbus
