/*
 * Wraps a std::thread so that its end can be awaited with a time limit, which std::thread lacks.
 * The thread sets a flag in the shared Ended as its last step; JoinUntil waits for that flag and
 * only then joins.
 */
#include "platform/stop/joined_thread.h"

namespace ranvex::platform::stop {

JoinedThread::JoinedThread(std::function<void()> body) : ended_(std::make_shared<Ended>()) {
    thread_ = std::thread([ended = ended_, body = std::move(body)]() mutable {
        // The body's captures go before the owner may see the end.
        struct Mark {
            Ended& e;
            ~Mark() {
                {
                    std::lock_guard lock(e.mu);
                    e.done = true;
                }
                e.cv.notify_all();
            }
        } mark{*ended};
        // run is declared after mark and so destroyed before it, taking the captures along.
        std::function<void()> run = std::move(body);
        run();
    });
}

JoinedThread::~JoinedThread() { Join(); }

void JoinedThread::Join() {
    if (thread_.joinable()) thread_.join();
}

JoinedThread& JoinedThread::operator=(JoinedThread&& other) noexcept {
    if (this != &other) {
        // Assigning over a joinable std::thread would terminate the process.
        Join();
        ended_ = std::move(other.ended_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

bool JoinedThread::JoinUntil(Clock::time_point deadline) {
    if (!thread_.joinable()) return true;
    {
        std::unique_lock lock(ended_->mu);
        // On a time-out the thread stays owned and can be waited for again.
        if (!ended_->cv.wait_until(lock, deadline, [&] { return ended_->done; })) return false;
    }
    thread_.join();
    return true;
}

}  // namespace ranvex::platform::stop
