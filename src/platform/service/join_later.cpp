/*
 * Hands threads to one background thread that joins them in order of arrival. The first JoinLater
 * call with a joinable thread starts it.
 */
#include "platform/service/join_later.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace ranvex::platform::service {

namespace {

class Joiner {
public:
    Joiner() : thread_([this] { loop(); }) {}
    ~Joiner() {
        {
            std::lock_guard lock(mu_);
            ending_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    Joiner(const Joiner&) = delete;
    Joiner& operator=(const Joiner&) = delete;

    void Add(std::thread t) {
        {
            std::lock_guard lock(mu_);
            given_.push_back(std::move(t));
        }
        cv_.notify_one();
    }

private:
    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return ending_ || !given_.empty(); });
            // The queue is tested rather than ending_, so threads still queued at the end are
            // joined first.
            if (given_.empty()) return;  // ending, nothing left
            std::thread t = std::move(given_.front());
            given_.pop_front();
            // Unlocked during the join, so Add does not wait for a thread that is slow to end.
            lock.unlock();
            t.join();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::thread> given_;  // guarded by mu_
    bool ending_ = false;            // guarded by mu_
    // Declared last, so the members that loop uses exist before the thread starts.
    std::thread thread_;
};

}  // namespace

void JoinLater(std::thread t) {
    if (!t.joinable()) return;
    static Joiner joiner;
    joiner.Add(std::move(t));
}

}  // namespace ranvex::platform::service
