#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace ranvex::platform::stop {

// Runs a callback once a delay has passed since the last Arm; each Arm restarts
// the delay. The thread is made on the first Arm and joined by Stop or the destructor.
class IdleTimer {
public:
    IdleTimer() = default;
    ~IdleTimer();
    IdleTimer(const IdleTimer&) = delete;
    IdleTimer& operator=(const IdleTimer&) = delete;

    void Arm(std::chrono::milliseconds delay, std::function<void()> fire);
    // Ends the thread, waiting for a callback under way; later Arms do nothing. Not from
    // the callback.
    void Stop();

private:
    void loop();

    std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_.
    bool stop_ = false;
    bool armed_ = false;
    std::chrono::steady_clock::time_point due_;
    std::function<void()> fire_;
    std::thread thread_;  // started under mu_, joined by Stop
};

// The notice of a link closed for idleness: "closing connection due to idle timeout: "
// and the idle time in seconds with three decimals.
std::string IdleCloseNotice(std::chrono::steady_clock::duration idle);

}  // namespace ranvex::platform::stop
