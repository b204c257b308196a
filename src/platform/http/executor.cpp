/*
 * Runs submitted tasks on a set of threads that grows on demand. Submit queues a task and either
 * starts a thread or wakes one; work takes tasks until it times out or is stopped, then puts its
 * own list iterator into retired_. A thread cannot join itself, so a later Submit or Stop does
 * that through reapLocked. One condition variable serves both the waiting workers and Stop.
 */
#include "platform/http/executor.h"

namespace ranvex::platform::http {

namespace {
std::atomic<Executor::AfterTask> afterTask{nullptr};
thread_local const std::atomic<std::size_t>* tlsWaiting = nullptr;  // the queue of this thread's executor
}  // namespace

void Executor::SetAfterTask(AfterTask hook) { afterTask.store(hook); }

bool Executor::TasksWaitingHere() { return tlsWaiting && tlsWaiting->load(std::memory_order_relaxed) > 0; }

Executor::Executor() : Executor(Limits{}) {}

// Zero threads becomes 1, or accepted tasks would sit in the queue with nothing to run them.
Executor::Executor(Limits limits, std::chrono::milliseconds idle_retire)
    : limits_{limits.threads == 0 ? 1 : limits.threads, limits.queue, limits.thread_state}, idle_retire_(idle_retire) {}

Executor::~Executor() { Stop(); }

Executor::Outcome Executor::Submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    if (stopping_) return Outcome::Stopped;
    reapLocked(lock);
    // At most `threads` tasks run and `queue` wait.
    if (queue_.size() + busy_ >= limits_.threads + limits_.queue) return Outcome::Full;
    // Threads still running their loop (retired ones are gone after the reap).
    const bool canGrow = threads_.size() - retired_.size() < limits_.threads;
    queue_.push_back(std::move(task));
    waiting_.store(queue_.size(), std::memory_order_relaxed);
    // A woken thread counts as idle until it holds the mutex again. With one idle thread, a first
    // task gives 1 > 1 and only wakes it; a second task before it gets going gives 2 > 1 and
    // starts a thread.
    if (queue_.size() > idle_ && canGrow) {
        threads_.emplace_front();
        auto it = threads_.begin();
        *it = std::thread([this, it] { work(it); });
    } else {
        cv_.notify_one();
    }
    return Outcome::Accepted;
}

std::size_t Executor::Threads() const {
    std::lock_guard lock(mu_);
    return threads_.size() - retired_.size();
}

void Executor::work(std::list<std::thread>::iterator self) {
    const bool threadState = limits_.thread_state;
    if (threadState) tlsWaiting = &waiting_;
    bool kept = false;  // the last task may have left state for the next one
    auto endKept = [&](std::unique_lock<std::mutex>& lock) {
        if (!kept) return;
        kept = false;
        lock.unlock();
        if (auto hook = afterTask.load()) hook(false);
        lock.lock();
    };
    std::unique_lock lock(mu_);
    for (;;) {
        // The hook runs unlocked; the wait below tests queue_ before sleeping, so a task submitted
        // in that gap is not missed.
        if (queue_.empty()) endKept(lock);
        ++idle_;
        auto ready = [&] { return stopping_ || !queue_.empty(); };
        bool woke = true;
        // wait_for adds the duration to the current time, which would overflow with the maximum
        // value.
        if (idle_retire_ == kNeverRetire) cv_.wait(lock, ready);
        else woke = cv_.wait_for(lock, idle_retire_, ready);
        --idle_;
        // Stopping ends the loop only once the queue is empty, so accepted tasks still run.
        if (queue_.empty() && (!woke || stopping_)) break;
        if (queue_.empty()) continue;
        auto task = std::move(queue_.front());
        queue_.pop_front();
        waiting_.store(queue_.size(), std::memory_order_relaxed);
        ++busy_;
        lock.unlock();
        task();
        // Destroys what the task captured before the hook runs and while mu_ is free.
        task = nullptr;
        if (auto hook = threadState ? afterTask.load() : nullptr) {
            kept = waiting_.load(std::memory_order_relaxed) > 0;
            hook(kept);
        }
        lock.lock();
        --busy_;
    }
    endKept(lock);
    retired_.push_back(self);
    cv_.notify_all();
}

void Executor::reapLocked(std::unique_lock<std::mutex>& lock) {
    if (retired_.empty()) return;
    auto done = std::move(retired_);
    retired_.clear();
    std::vector<std::thread> joinable;
    for (auto it : done) {
        joinable.push_back(std::move(*it));
        threads_.erase(it);
    }
    lock.unlock();
    for (auto& t : joinable) t.join();
    lock.lock();
}

// Must not be called from a task: it would wait for that task's own thread to end.
void Executor::Stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    for (;;) {
        reapLocked(lock);
        if (threads_.empty()) return;
        cv_.wait(lock, [&] { return !retired_.empty(); });
    }
}

}  // namespace ranvex::platform::http
