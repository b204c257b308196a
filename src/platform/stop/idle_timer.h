#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace ranvex::internal::modbus {

// Runs a callback once a delay has passed since the last Arm; each Arm restarts
// the delay. The thread is made on the first Arm and joined by the destructor.
class IdleTimer {
public:
    IdleTimer() = default;
    ~IdleTimer();
    IdleTimer(const IdleTimer&) = delete;
    IdleTimer& operator=(const IdleTimer&) = delete;

    void Arm(std::chrono::milliseconds delay, std::function<void()> fire);

private:
    void loop();

    std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_.
    bool stop_ = false;
    bool armed_ = false;
    std::chrono::steady_clock::time_point due_;
    std::function<void()> fire_;
    std::thread thread_;  // started under mu_, joined by the destructor
};

}  // namespace ranvex::internal::modbus
