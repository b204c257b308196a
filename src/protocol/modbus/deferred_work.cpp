/*
 * Keeps callables in a locked queue and runs them in order, on the caller or in a pool task.
 * Whoever sets running under the lock owns the next drain, so two drains never overlap; the drain
 * clears the flag and wakes the waiters. The pool task shares ownership of the state because it
 * still has to unlock the mutex after waking a destructor that may then finish.
 */
#include "protocol/modbus/deferred_work.h"

#include <exception>
#include <utility>

#include "core/logger.h"
#include "global/worker_pool.h"

namespace ranvex::protocol::modbus {

struct DeferredWork::State {
    std::mutex mu;
    std::condition_variable idle;
    std::vector<std::function<void()>> queued;  // guarded by mu
    bool running = false;                       // guarded by mu: a drain is under way or handed to the pool
    std::vector<std::function<void()>> batch;   // the drain's own; keeps its capacity between runs
};

namespace {

void drain(const std::shared_ptr<DeferredWork::State>& s) {
    std::unique_lock lock(s->mu);
    while (!s->queued.empty()) {
        // Gives the emptied batch vector back to the queue, so both buffers are reused, and lets
        // the items run without the lock, so they may call Add themselves.
        s->batch.swap(s->queued);
        lock.unlock();
        for (auto& work : s->batch) {
            try {
                work();
            } catch (const std::exception& e) {
                core::AppLogger().Error(std::string("deferred work failed: ") + e.what());
            } catch (...) {
                core::AppLogger().Error("deferred work failed: unknown exception");
            }
            work = nullptr;  // its captures go before the next one runs
        }
        s->batch.clear();
        lock.lock();
    }
    // Cleared under the same lock that found the queue empty, so an item added meanwhile cannot be
    // left behind by a drain that is ending.
    s->running = false;
    s->idle.notify_all();
}

}  // namespace

DeferredWork::DeferredWork() : state_(std::make_shared<State>()) {}

DeferredWork::~DeferredWork() { Wait(); }

void DeferredWork::Add(std::function<void()> work) {
    std::lock_guard lock(state_->mu);
    state_->queued.push_back(std::move(work));
}

void DeferredWork::Run() {
    {
        std::lock_guard lock(state_->mu);
        if (state_->running || state_->queued.empty()) return;
        state_->running = true;
    }
    drain(state_);
}

void DeferredWork::Start(std::size_t atLeast) {
    {
        std::lock_guard lock(state_->mu);
        if (state_->running || state_->queued.empty() || state_->queued.size() < atLeast) return;
        state_->running = true;
    }
    auto pool = global::WorkerPool();
    if (pool && pool->Submit([s = state_] { drain(s); })) return;
    drain(state_);
}

void DeferredWork::Wait() {
    std::unique_lock lock(state_->mu);
    while (state_->running || !state_->queued.empty()) {
        if (state_->running) {
            state_->idle.wait(lock);
            continue;
        }
        // Start takes the same mutex, so it must be free here.
        lock.unlock();
        Start();
        lock.lock();
    }
}

}  // namespace ranvex::protocol::modbus
