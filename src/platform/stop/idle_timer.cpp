#include "internal/modbus/idle_timer.h"

namespace ranvex::internal::modbus {

IdleTimer::~IdleTimer() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void IdleTimer::Arm(std::chrono::milliseconds delay, std::function<void()> fire) {
    std::lock_guard lock(mu_);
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
        if (std::chrono::steady_clock::now() < due_) {
            cv_.wait_until(lock, due_);
            continue;
        }
        armed_ = false;
        auto fire = fire_;
        lock.unlock();
        fire();  // takes the transport's lock; never ours
        lock.lock();
    }
}

}  // namespace ranvex::internal::modbus
