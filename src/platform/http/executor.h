#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace ranvex::platform::http {

// Runs request handlers on threads of their own so that a blocking handler (a full queue, a
// WebSocket reader) never holds up the network threads. A thread is made whenever no idle
// one is free; idle threads retire after a while.
class Executor {
public:
    explicit Executor(std::chrono::milliseconds idle_retire = std::chrono::seconds(60));
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // False once Stop has begun.
    bool Submit(std::function<void()> task);
    // Refuses new tasks and waits for the running ones to finish.
    void Stop();

private:
    void work(std::list<std::thread>::iterator self);
    void reapLocked(std::unique_lock<std::mutex>& lock);

    const std::chrono::milliseconds idle_retire_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;    // guarded by mu_
    std::size_t idle_ = 0;                       // guarded by mu_
    bool stopping_ = false;                      // guarded by mu_
    std::list<std::thread> threads_;             // guarded by mu_
    std::vector<std::list<std::thread>::iterator> retired_;  // guarded by mu_: threads that have ended their loop
};

}  // namespace ranvex::platform::http
