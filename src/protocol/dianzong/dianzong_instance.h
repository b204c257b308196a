#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/dianzong/master.h"
#include "platform/queue/bounded_queue.h"
#include "protocol/base/driver.h"
#include "protocol/base/driver_instance.h"
#include "protocol/dianzong/dianzong_device.h"
#include "protocol/dianzong/write_plan.h"

namespace ranvex::protocol::dianzong {

// The control commands between the HTTP threads and the poll loop, open from the start.
using WriteQueue = platform::queue::BoundedQueue<writeCmdVo>;

// One serial line with the power equipment on it: its devices, its master and its loop.
// Every request on the line, reads and control commands alike, goes out on the loop.
class DianzongInstance : public base::PollingInstance<DianzongDevice> {
public:
    std::string Port;  // serial port name
    std::int64_t BaudRate = 0, DataBits = 0, StopBits = 0;  // 0: the master's default
    std::string Parity;                                     // "E", "O", anything else none
    // How long WriteData waits while the command queue is full (the loop drains it only
    // while the line is open) before it answers that the command was not queued.
    std::chrono::milliseconds WriteQueueWait{5000};

    explicit DianzongInstance(DeviceList devices = {}) : PollingInstance(std::move(devices)) {}

    // ProtocolInstance
    void Run(std::function<void()> onExit) override;
    void Stop() override;
    std::string WriteData(const models::common::WriteDataParams& params) override;

    // The response time-out of a request: Timeout ms, at least 100 ms.
    std::chrono::milliseconds ResponseTimeout() const;
    std::size_t QueuedCommands() const { return writeDataCh_.Size(); }

    // Sends one control command; a failure is only logged.
    static void DianzongWriteData(internal::dianzong::Master& master, const writeCmdVo& cmd);

private:
    void run();
    void pollLoop(internal::dianzong::Master& master);
    void drainWrites(internal::dianzong::Master& master);
    std::string linkPrefix() const { return "协议实例" + Name + ", code=" + Code; }

    // Made with the instance, so a write that comes before Run waits for the loop
    // (within WriteQueueWait) rather than for ever.
    WriteQueue writeDataCh_{{.Capacity = 1024}};
};

// The "dianzong" factory: DianzongInstance with DianzongDevice objects, and the stored
// fields the instance takes (Port and the serial settings).
base::Driver DianzongDriver();

}  // namespace ranvex::protocol::dianzong
