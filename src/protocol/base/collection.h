#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/stop/stop_signal.h"
#include "protocol/base/wait_group.h"

namespace ranvex::protocol::base {

class BaseDevice;
class Collection;

// What one collection of a polling device ends with, once its requests are made.
enum class CollectEnd {
    Settle,     // by the counts: every request failed counts an offline cycle, else online
    Offline,    // counts an offline cycle whatever the counts say (fast offline)
    StampOnly,  // no settling; only the cycle-end push of "__TIME__"
    Abandon,    // nothing further: no settling, no time stamp
};

struct CollectOutcome {
    bool AllFailed = false;  // every request failed, or there was none
    bool Completed = false;  // false when a failure interrupted the collection
};

// The requests of one collection as the driver reports them to CollectCycle. A driver that
// routes the decodings elsewhere overrides Answered, WaitDecodes and AfterDecodes.
class Collection {
public:
    explicit Collection(BaseDevice& device);
    virtual ~Collection() = default;
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;

    // An answered request: decode runs in a worker pool task (here, when the pool
    // refuses it), guarded; the collection waits for it before it settles.
    virtual void Answered(std::function<void()> decode);
    // A request that failed.
    void Failed() {
        ++requests_;
        ++failures_;
    }
    // A request that was neither sent nor failed (it counts as answering).
    void Passed() { ++requests_; }
    std::size_t Requests() const { return requests_; }
    std::size_t Failures() const { return failures_; }
    virtual void WaitDecodes();
    // Runs `then` once every decoding handed in so far has finished: here when none is
    // pending, else on the thread of the last one to finish. Once per collection.
    virtual void AfterDecodes(std::function<void()> then);

protected:
    // Counts a request that was answered.
    void CountAnswered() { ++requests_; }
    // Hands `decodes` to one worker pool task that runs them in order, guarded.
    void Submit(std::vector<std::function<void()>> decodes);
    BaseDevice& Owner() { return device_; }

private:
    struct Pending;  // shared with the decoding tasks

    BaseDevice& device_;
    std::shared_ptr<Pending> pending_;
    std::size_t requests_ = 0;
    std::size_t failures_ = 0;
};

// The collections of one polling device: the read interval, the stop of the instance that
// runs it, and the cycle that takes CollectDataFlag, makes the driver's requests, waits for
// their decodings and settles the device.
class CollectionCycle {
public:
    explicit CollectionCycle(BaseDevice& device) : device_(device) {}
    CollectionCycle(const CollectionCycle&) = delete;
    CollectionCycle& operator=(const CollectionCycle&) = delete;

    CollectOutcome Run(WaitGroup* cycleWait, const std::function<CollectEnd(Collection&)>& requests);
    bool Begin();
    void Settle(CollectEnd end, const Collection& collection, CollectOutcome& out);
    void DecodeGuarded(const std::function<void()>& decode);

    std::chrono::milliseconds ReadInterval() const { return std::chrono::milliseconds(readIntervalMs_.load()); }
    void SetReadInterval(std::int64_t ms) { readIntervalMs_.store(ms); }
    void PauseReadInterval() const;
    void WatchStop(std::shared_ptr<const platform::stop::StopSignal> stop) { stop_.store(std::move(stop)); }
    bool StopRequested() const;

private:
    BaseDevice& device_;
    std::atomic<std::int64_t> readIntervalMs_{0};
    std::atomic<std::shared_ptr<const platform::stop::StopSignal>> stop_;
};

// Holds CollectDataFlag for one collection; clears it on every way out.
class CollectGuard {
public:
    explicit CollectGuard(BaseDevice& d);
    ~CollectGuard();
    CollectGuard(const CollectGuard&) = delete;
    CollectGuard& operator=(const CollectGuard&) = delete;
    bool Held() const { return held_; }

private:
    BaseDevice& d_;
    bool held_;
};

}  // namespace ranvex::protocol::base
