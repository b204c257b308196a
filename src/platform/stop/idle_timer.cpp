/*
 * Runs a callback on a thread of its own when no new Arm has come within the delay. Arm stores the
 * due time and callback under mu_ and wakes loop, which sleeps until then and rechecks the state
 * after each wake-up.
 */
#include "platform/stop/idle_timer.h"

namespace ranvex::platform::stop {

IdleTimer::~IdleTimer() { Stop(); }

void IdleTimer::Stop() {
    std::thread ending;
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        // Taking the thread out under the lock lets just one caller join it; the join follows the
        // unlock because loop needs mu_ to finish.
        ending.swap(thread_);
    }
    cv_.notify_all();
    if (ending.joinable()) ending.join();
}

void IdleTimer::Arm(std::chrono::milliseconds delay, std::function<void()> fire) {
    std::lock_guard lock(mu_);
    if (stop_) return;
    due_ = std::chrono::steady_clock::now() + delay;
    fire_ = std::move(fire);
    armed_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    cv_.notify_all();
}

void IdleTimer::loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
        if (!armed_) {
            cv_.wait(lock);
            continue;
        }
        // A later Arm may have moved due_, so the time is checked again after each wait.
        if (std::chrono::steady_clock::now() < due_) {
            cv_.wait_until(lock, due_);
            continue;
        }
        // Cleared before the callback runs, so an Arm made meanwhile is kept. The callback is
        // copied because that Arm may replace fire_.
        armed_ = false;
        auto fire = fire_;
        lock.unlock();
        fire();  // takes the transport's lock; never ours
        lock.lock();
    }
}

std::string IdleCloseNotice(std::chrono::steady_clock::duration idle) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(idle).count();
    return "closing connection due to idle timeout: " + std::to_string(ms / 1000) + "." +
           std::to_string(1000 + ms % 1000).substr(1) + "s";
}

}  // namespace ranvex::platform::stop
