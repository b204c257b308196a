#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "protocol/base/base_device.h"
#include "protocol/base/base_instance.h"
#include "protocol/base/wait_group.h"
#include "protocol/protocol_instance.h"

namespace ranvex::protocol::base {

// A running driver instance as the task manager holds it: the instance contract, the
// pacing base and the way in for a device added while it runs.
class DriverInstance : public ProtocolInstance, public BaseInstance {
public:
    // Initialises the device, enters it in the device registry, starts its push task and
    // adds it to the instance's devices. A device of another driver's type is refused
    // with an error line.
    virtual void AddDevice(std::shared_ptr<BaseDevice> device) = 0;
};

// The error line of a device of the wrong type handed to an instance.
void LogForeignDevice(const std::string& instanceCode, const BaseDevice& device);
// The info line of a device passed over in a cycle because it is offline.
void LogSkippedDevice(const BaseDevice& device);

// A driver instance with its guarded list of devices of one type.
template <class DeviceT>
class DeviceInstance : public DriverInstance {
    static_assert(std::is_base_of_v<BaseDevice, DeviceT>);

public:
    using DeviceList = std::vector<std::shared_ptr<DeviceT>>;

    explicit DeviceInstance(DeviceList devices = {})
        : devices_(std::make_shared<const DeviceList>(std::move(devices))) {}

    // The devices, in the order built, then those added.
    DeviceList Devices() const {
        std::lock_guard lock(devicesMu_);
        return *devices_;
    }

    // Polled (or fed) from the next cycle on.
    void AddDevice(std::shared_ptr<DeviceT> device) {
        StartDevice(device, this->StopWatch());
        AppendDevice(std::move(device));
    }
    // A device of a type derived from DeviceT (chosen over the two above without a cast).
    template <class D>
        requires(std::is_base_of_v<DeviceT, D> && !std::is_same_v<D, DeviceT>)
    void AddDevice(std::shared_ptr<D> device) {
        AddDevice(std::shared_ptr<DeviceT>(std::move(device)));
    }
    void AddDevice(std::shared_ptr<BaseDevice> device) override {
        if (!device) return;
        auto typed = std::dynamic_pointer_cast<DeviceT>(device);
        if (!typed) {
            LogForeignDevice(Code, *device);
            return;
        }
        AddDevice(std::move(typed));
    }

protected:
    // Adds a started device to the list (the second half of AddDevice).
    void AppendDevice(std::shared_ptr<DeviceT> device) {
        std::lock_guard lock(devicesMu_);
        auto next = std::make_shared<DeviceList>(*devices_);
        next->push_back(std::move(device));
        devices_ = std::move(next);
    }

    // The frame of Run over this instance's devices (BaseInstance::RunFrame).
    void RunDevices(const std::function<void()>& loop, const std::function<void()>& onExit) {
        RunFrame(
            [this] {
                auto list = Devices();
                return std::vector<std::shared_ptr<BaseDevice>>(list.begin(), list.end());
            },
            loop, onExit);
    }

    // One failed cycle for every enabled device: it counts offline and makes its
    // cycle-end push.
    void OfflinePass() {
        for (const auto& device : Devices()) {
            if (device->DeviceRow()->State != 1) continue;
            device->ResolveOffline();
            device->FinishCollectOper();
        }
    }

private:
    mutable std::mutex devicesMu_;
    std::shared_ptr<const DeviceList> devices_;  // guarded by devicesMu_; replaced whole by AddDevice
};

// The loop of a polling driver (one link, its devices collected one after another).
template <class DeviceT>
class PollingInstance : public DeviceInstance<DeviceT> {
public:
    using DeviceInstance<DeviceT>::DeviceInstance;

    struct PollHooks {
        // Reopens the link after a device asked for it; false when that failed (the
        // driver has logged why). Unset: the link is never reopened.
        std::function<bool()> Reconnect;
        // Runs before each device's turn (for instance, the queued writes).
        std::function<void()> BeforeDevice;
        // One collection of a device (it marks the wait group done once); true when the
        // link is to be reopened before the next device.
        std::function<bool(DeviceT&, WaitGroup&)> Collect;
        // Runs or starts the work the collections left (the driver's deferred work), whose last step marks
        // their wait groups done; called before the turn of a device whose previous collection
        // is still settling, a reopen, the period's sleep and the end. Unset: none is left.
        std::function<void()> Flush;
        // After each cycle, its own Flush included: how long the cycle took. Unset: nothing.
        std::function<void(BaseInstance::Clock::duration)> CycleEnded;
    };

    // Cycles while running: notes the cycle start; for every device in turn, while still
    // running: reopens the link when the previous collection asked for it (a failed
    // reopen runs the offline pass and passes the device over, the request stays for the
    // next one), BeforeDevice, passes an offline device over between its tries ("设备" +
    // name + "因掉线跳过此次通信"), else collects it; then sleeps out the period. The reopen
    // request carries over from one cycle to the next.
    // A collection may still be settling (its answers decoded) when the loop moves on: a
    // device waits for its own previous collection before its next turn, a reopen and the
    // end of the loop wait for all of them.
    void PollCycles(const PollHooks& hooks) {
        std::unordered_map<const DeviceT*, std::unique_ptr<WaitGroup>> settling;
        struct WaitAll {
            const PollHooks& hooks;
            std::unordered_map<const DeviceT*, std::unique_ptr<WaitGroup>>& groups;
            void operator()() const {
                if (hooks.Flush) hooks.Flush();
                for (auto& entry : groups) entry.second->Wait();
            }
            ~WaitAll() { (*this)(); }
        } waitAll{hooks, settling};
        bool reconnect = false;
        while (this->IsRunning()) {
            const auto start = BaseInstance::Clock::now();
            const auto devices = this->Devices();  // the count of this cycle
            for (const auto& device : devices) {
                if (!this->IsRunning()) break;
                if (reconnect && hooks.Reconnect) {
                    waitAll();  // the collections still settling end before the link is reopened
                    if (!hooks.Reconnect()) {
                        if (!this->IsRunning()) break;  // cut by the stop: no failed cycle
                        DeviceOffline();
                        continue;
                    }
                }
                if (hooks.BeforeDevice) hooks.BeforeDevice();
                auto& own = settling[device.get()];
                if (!own) own = std::make_unique<WaitGroup>();
                if (own->Pending()) {
                    if (hooks.Flush) hooks.Flush();
                    own->Wait();  // its offline count is settled before NeedSkip reads it
                }
                if (device->NeedSkip()) {
                    LogSkippedDevice(*device);
                    continue;
                }
                own->Add();
                reconnect = hooks.Collect(*device, *own);
            }
            if (hooks.Flush) hooks.Flush();
            if (hooks.CycleEnded) hooks.CycleEnded(BaseInstance::Clock::now() - start);
            if (this->IsRunning()) this->SleepToPeriod(start);
        }
    }

    // The offline pass when the link cannot be opened: every enabled device counts a
    // failed cycle and makes its cycle-end push; then the rest of the period is slept out.
    void DeviceOffline() {
        const auto start = BaseInstance::Clock::now();
        this->OfflinePass();
        this->SleepToPeriod(start);
    }
};

}  // namespace ranvex::protocol::base
