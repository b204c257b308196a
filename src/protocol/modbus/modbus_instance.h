#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/base/base_instance.h"
#include "protocol/modbus/modbus_device.h"
#include "protocol/modbus/modbus_handler.h"
#include "protocol/modbus/write_plan.h"
#include "protocol/modbus/write_queue.h"
#include "protocol/protocol_instance.h"

namespace ranvex::protocol::modbus {

// One Modbus channel (a serial line or a TCP peer): its devices, its link and its loop.
class ModbusInstance : public ProtocolInstance, public base::BaseInstance {
public:
    using DeviceList = std::vector<std::shared_ptr<ModbusDevice>>;

    std::string ModType;  // "rtu", "ascii" or "tcp", exactly
    std::string Port;     // serial port name, or the TCP port
    std::string Ip;       // TCP peer host
    std::int64_t BaudRate = 0, DataBits = 0, StopBits = 0;  // 0: the transport's default
    std::string Parity;                                     // "E", "O", anything else none

    explicit ModbusInstance(DeviceList devices = {});
    ~ModbusInstance() override;

    // ProtocolInstance
    void Run(std::function<void()> onExit) override;
    void Stop() override;
    std::string WriteData(const models::common::WriteDataParams& params) override;

    // The write of one device element: empty when accepted, else the refusal lines.
    // *instanceRefused (when given) tells that the instance took no further writes.
    std::string WriteDeviceValues(const std::string& deviceCode,
                                  const std::vector<std::pair<std::string, std::string>>& pointValues,
                                  bool* instanceRefused = nullptr);
    // Adds a device to the running instance; polled from the next cycle on.
    void AddDevice(std::shared_ptr<ModbusDevice> device);
    DeviceList Devices() const;

    // Executes one queued write on the link (instance loop thread only).
    void ModbusWriteData(ModbusHandler& handler, const WriteDataVo& vo);

    // The link time-out of this instance: Timeout ms, at least 100 ms.
    std::chrono::milliseconds LinkTimeout() const;

private:
    void run();
    void pollLoop(ModbusHandler& handler, internal::modbus::ClientHandler& link);
    void drainWrites(ModbusHandler& handler);
    void DeviceOffline();
    std::string linkPrefix() const { return "协议实例" + Name + ", code=" + Code; }

    mutable std::mutex devicesMu_;
    std::shared_ptr<const DeviceList> devices_;  // guarded by devicesMu_; replaced whole by AddDevice
    WriteQueue writeDataCh_{1024};
};

}  // namespace ranvex::protocol::modbus
