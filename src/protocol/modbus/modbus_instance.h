#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/queue/bounded_queue.h"
#include "protocol/base/driver.h"
#include "protocol/modbus/modbus_device.h"
#include "protocol/modbus/modbus_handler.h"
#include "protocol/modbus/write_plan.h"

namespace ranvex::protocol::modbus {

// The writes between the HTTP threads and the instance loop. Gated: before the loop opens
// it and after the loop closes it a Put is refused at once, and a Put waiting on a full
// queue is woken by Close.
using WriteQueue = platform::queue::BoundedQueue<WriteDataVo>;

// One Modbus channel (a serial line or a TCP peer): its devices, its link and its loop.
class ModbusInstance : public base::PollingInstance<ModbusDevice> {
public:
    using DeviceList = base::PollingInstance<ModbusDevice>::DeviceList;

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

    // Executes one queued write on the link (instance loop thread only).
    void ModbusWriteData(ModbusHandler& handler, const WriteDataVo& vo);

    // The link time-out of this instance: Timeout ms, at least 100 ms.
    std::chrono::milliseconds LinkTimeout() const;

private:
    void run();
    void pollLoop(ModbusHandler& handler, internal::modbus::ClientHandler& link);
    void drainWrites(ModbusHandler& handler);
    // Runs the queued decodings here, or once the loop is behind, hands them off when at
    // least `batch` are queued.
    void runDecoding(std::size_t batch);
    std::string linkPrefix() const { return "协议实例" + Name + ", code=" + Code; }

    WriteQueue writeDataCh_{{.Capacity = 1024, .Gated = true}};
    // Over TCP, the decoding and settling of the collections, run or handed off by the loop
    // while each request's answer is on the way.
    DeferredWork decoding_;
    bool handOff_ = false;  // loop thread only: the loop is behind its period
};

// The "modbus" entry of the protocol table: ModbusInstance with ModbusDevice objects, the
// instance's fields taken from the stored columns of the same names.
base::Driver ModbusDriver();

}  // namespace ranvex::protocol::modbus
