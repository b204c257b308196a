#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/stop/stop_signal.h"

namespace ranvex::protocol::base {

class BaseDevice;

// Embedded first in every driver's instance: identity, collection period, the
// cancellable cycle sleep and the running state shared by every driver's Run/Stop.
class BaseInstance {
public:
    using Clock = std::chrono::steady_clock;

    std::uint64_t ID = 0;
    std::string Name;
    std::string Code;
    std::int64_t Timeout = 0;
    std::int64_t Period = 0;  // milliseconds

    virtual ~BaseInstance() = default;

    // A new cancellation signal; replaces an earlier one, also a cancelled one.
    void InitSleepCtx();
    // Sleeps out the rest of Period after cycleStart (at least 10 ns), or until the
    // sleep signal is cancelled; after a cancel it returns at once until InitSleepCtx.
    // Before the first InitSleepCtx the instance's stop cuts it.
    void SleepToPeriod(Clock::time_point cycleStart);
    // Fires the current signal once; a second call, or one without a signal, does nothing.
    void CancelSleep();

    // What SleepToPeriod waits: Period minus the time the cycle took, floor 10 ns.
    static std::chrono::nanoseconds RemainingSleep(std::int64_t periodMs, std::chrono::nanoseconds elapsed);

    // Running state. MarkRunning moves a fresh instance to running and answers false
    // when Stop came first (a stop is never lost, whichever thread gets there first);
    // RequestStop fires the stop and cancels the sleep, answers true for the first call
    // only; never blocks.
    bool MarkRunning();
    bool RequestStop();
    // The instance's stop: its links watch it so that a request waiting for its answer ends
    // at once, its devices end a collection between two requests, and a driver that waits
    // for the end of its instance waits on it.
    const std::shared_ptr<platform::stop::StopSignal>& StopWatch() const { return stop_; }
    bool IsRunning() const { return running_.load() && !stop_->Fired(); }
    bool StopRequested() const { return stop_->Fired(); }

    // The frame of every driver's Run: MarkRunning; for each device Init, entry in the
    // device registry and its push task; InitSleepCtx; loop (skipped when a stop came
    // first); then on every way out, a throw included: each current device's StopPush
    // and removal from the registry, onExit once, and the running state cleared.
    // `devices` is read again at the end, so devices added meanwhile are cleaned too.
    void RunFrame(const std::function<std::vector<std::shared_ptr<BaseDevice>>()>& devices,
                  const std::function<void()>& loop, const std::function<void()>& onExit);

    // AddDevice's shared steps: Init, registry entry, push task; the device watches `stop`
    // (when given) between its requests.
    static void StartDevice(const std::shared_ptr<BaseDevice>& device,
                            std::shared_ptr<const platform::stop::StopSignal> stop = nullptr);
    // StopPush and removal from the registry (only of this very object).
    static void EndDevice(const std::shared_ptr<BaseDevice>& device);

private:
    std::atomic<bool> running_{false};  // from MarkRunning to the end of RunFrame
    const std::shared_ptr<platform::stop::StopSignal> stop_ = std::make_shared<platform::stop::StopSignal>();

    std::mutex sleepMu_;
    std::shared_ptr<platform::stop::StopSignal> sleepCtx_;  // guarded by sleepMu_: what sleeps wait on
};

}  // namespace ranvex::protocol::base
