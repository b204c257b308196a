#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace ranvex::platform::stop {

// A thread with an owner that joins it. JoinUntil waits for the body to return, at most until
// a deadline, and joins the thread once it has; the destructor joins without a limit, so a
// body that may not end is given an end (a stop) by its owner first.
class JoinedThread {
public:
    using Clock = std::chrono::steady_clock;

    JoinedThread() = default;
    explicit JoinedThread(std::function<void()> body);
    ~JoinedThread();
    JoinedThread(JoinedThread&&) noexcept = default;
    JoinedThread& operator=(JoinedThread&& other) noexcept;
    JoinedThread(const JoinedThread&) = delete;
    JoinedThread& operator=(const JoinedThread&) = delete;

    // True when there is no thread (any more): none was started, or it has been joined.
    bool JoinUntil(Clock::time_point deadline);
    void Join();

private:
    struct Ended {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;  // guarded by mu: the body has returned
    };
    std::shared_ptr<Ended> ended_;
    std::thread thread_;
};

}  // namespace ranvex::platform::stop
