#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace ranvex::platform::http {

// Runs request handlers on threads of their own so that a blocking handler (a full queue, a
// long write request) never holds up the network threads. A thread is made whenever no idle
// one is free, up to a bound; past it, tasks wait in a bounded queue; idle threads retire
// after a while (never with kNeverRetire: the threads then stay once made, a fixed pool).
class Executor {
public:
    struct Limits {
        std::size_t threads = 32;  // at least 1
        std::size_t queue = 1024;  // tasks waiting for a thread
        // Its tasks may leave state on their thread for the next one (see SetAfterTask); only
        // for short tasks, since the state lasts until the thread's next task ends.
        bool thread_state = false;
    };
    static constexpr std::chrono::milliseconds kNeverRetire = std::chrono::milliseconds::max();
    Executor();
    explicit Executor(Limits limits, std::chrono::milliseconds idle_retire = std::chrono::seconds(60));
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    enum class Outcome { Accepted, Full, Stopped };
    // Full: every thread is busy and the queue holds its bound; the task is not taken.
    Outcome Submit(std::function<void()> task);
    // Refuses new tasks and waits for the running ones to finish.
    void Stop();

    std::size_t Threads() const;

    // Runs on a worker thread of an executor with thread_state after each of its tasks, with
    // whether more tasks wait in its queue, and with false before the thread waits for work:
    // state a task leaves on its thread for the next one (a kept read transaction) is ended there.
    using AfterTask = void (*)(bool more_waiting);
    static void SetAfterTask(AfterTask hook);
    // On a worker thread of an executor with thread_state: whether tasks wait in its queue now.
    // False elsewhere.
    static bool TasksWaitingHere();

private:
    void work(std::list<std::thread>::iterator self);
    void reapLocked(std::unique_lock<std::mutex>& lock);

    const Limits limits_;
    const std::chrono::milliseconds idle_retire_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;    // guarded by mu_
    std::atomic<std::size_t> waiting_{0};        // queue_.size(), read without mu_
    std::size_t idle_ = 0;                       // guarded by mu_
    std::size_t busy_ = 0;                       // guarded by mu_: tasks running
    bool stopping_ = false;                      // guarded by mu_
    std::list<std::thread> threads_;             // guarded by mu_
    std::vector<std::list<std::thread>::iterator> retired_;  // guarded by mu_: threads that have ended their loop
};

}  // namespace ranvex::platform::http
