#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace ranvex::protocol::base {

// Work a polling loop hands off: the decodings and settlings of collections whose requests
// are made. It runs in the order added, one item at a time, on a worker pool thread (one
// task drains the queue and ends once it is empty). Add only queues; Start hands the queue
// to the pool, so the loop can do that while its next answer is on the way and keep the
// wake-up off its own path. Without a pool, or once the pool refuses, Start runs the work
// on the caller.
class DeferredWork {
public:
    DeferredWork();
    ~DeferredWork();  // waits for the work under way; what is still queued runs first
    DeferredWork(const DeferredWork&) = delete;
    DeferredWork& operator=(const DeferredWork&) = delete;

    void Add(std::function<void()> work);
    // Starts the queued work unless it is already running or fewer than `atLeast` items
    // are queued; returns at once.
    void Start(std::size_t atLeast = 1);
    // Starts the queued work and waits until it and everything it added has run.
    void Wait();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace ranvex::protocol::base
