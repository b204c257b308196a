#pragma once

#include <atomic>
#include <cstdint>

namespace ranvex::protocol::base {

// The offline counting of a running device: the failed cycles in a row, and the cycles an
// offline device is still passed over before it is tried again.
class OnlineState {
public:
    // Whether this cycle passes over the device: offline and not yet due for a retry. A
    // cycle that is not passed over starts the next count of `retryPeriod` cycles.
    bool NeedSkip(bool offline, std::int64_t retryPeriod);
    // Counts one failed cycle; true once more than `allowed` cycles have failed in a row.
    bool IsOffline(std::int64_t allowed);
    void ResetOfflineDurationCycle() { offlineDurationCycle_ = 0; }
    // Starts the count of cycles passed over afresh (the device's Init).
    void SetRetryPeriod(std::int64_t retryPeriod) { offlineSkipPeriod_.store(retryPeriod); }

private:
    std::int64_t offlineDurationCycle_ = 0;  // only the thread that settles the device's state
    std::atomic<std::int64_t> offlineSkipPeriod_{0};
};

}  // namespace ranvex::protocol::base
