#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/dianzong/master.h"
#include "protocol/base/base_instance.h"
#include "protocol/dianzong/dianzong_device.h"
#include "protocol/dianzong/write_plan.h"
#include "protocol/dianzong/write_queue.h"
#include "protocol/protocol_instance.h"

namespace ranvex::protocol::dianzong {

// One serial line with the power equipment on it: its devices, its master and its loop.
// Every request on the line, reads and control commands alike, goes out on the loop.
class DianzongInstance : public ProtocolInstance, public base::BaseInstance {
public:
    using DeviceList = std::vector<std::shared_ptr<DianzongDevice>>;

    std::string Port;  // serial port name
    std::int64_t BaudRate = 0, DataBits = 0, StopBits = 0;  // 0: the master's default
    std::string Parity;                                     // "E", "O", anything else none
    // How long WriteData waits while the command queue is full (the loop drains it only
    // while the line is open) before it answers that the command was not queued.
    std::chrono::milliseconds WriteQueueWait{5000};

    explicit DianzongInstance(DeviceList devices = {});
    ~DianzongInstance() override;

    // ProtocolInstance
    void Run(std::function<void()> onExit) override;
    void Stop() override;
    std::string WriteData(const models::common::WriteDataParams& params) override;

    // Adds a device to the running instance; polled from the next cycle on.
    void AddDevice(std::shared_ptr<DianzongDevice> device);
    DeviceList Devices() const;

    // The response time-out of a request: Timeout ms, at least 100 ms.
    std::chrono::milliseconds ResponseTimeout() const;
    std::size_t QueuedCommands() const { return writeDataCh_.Size(); }

    // Sends one control command; a failure is only logged.
    static void DianzongWriteData(internal::dianzong::Master& master, const writeCmdVo& cmd);

private:
    void run();
    void pollLoop(internal::dianzong::Master& master);
    void drainWrites(internal::dianzong::Master& master);
    void DeviceOffline();
    std::string linkPrefix() const { return "协议实例" + Name + ", code=" + Code; }

    mutable std::mutex devicesMu_;
    std::shared_ptr<const DeviceList> devices_;  // guarded by devicesMu_; replaced whole by AddDevice
    WriteQueue writeDataCh_{1024};
};

}  // namespace ranvex::protocol::dianzong
