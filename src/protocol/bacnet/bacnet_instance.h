#pragma once

#include <atomic>
#include <mutex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "protocol/bacnet/bacnet_client.h"
#include "protocol/bacnet/bacnet_device.h"
#include "models/common/request.h"
#include "protocol/base/driver.h"

namespace ranvex::protocol::bacnet {

// A write value converted by the point's data type.
using WriteValue = std::variant<std::uint32_t, float, double, std::string>;
// 0 Unsigned (fraction cut off), 1 Real, 2 Double, other: the text itself.
// Fails for text that is no number, a number out of range for its type, and
// NaN or an infinity where an Unsigned is asked for.
Result<WriteValue> ConvertWriteValue(const std::string& text, std::int64_t dataType);

// One BACnet/IP controller: the devices under it are sets of its objects.
class BacnetInstance : public base::PollingInstance<BacnetDevice> {
public:
    using DeviceList = base::PollingInstance<BacnetDevice>::DeviceList;

    std::string Ip;                  // the controller's IPv4 address
    std::string Port;                // its UDP port, which is also the local port
    std::int64_t BacnetDeviceId = 0; // its device object instance
    std::string InterfaceName;       // local interface; chosen at Run when empty

    explicit BacnetInstance(DeviceList devices = {}) : PollingInstance(std::move(devices)) {}

    void Run(std::function<void()> onExit) override;
    // Also closes the link of a collection in progress, so that it sends no further try.
    void Stop() override;
    std::string WriteData(const models::common::WriteDataParams& params) override;
    // Adds the device; while the controller's maximum APDU is known it gets its
    // read groups at once.
    void AddDevice(std::shared_ptr<base::BaseDevice> device) override;

    std::unique_ptr<BacnetClient> createClient();
    // Test knob: the client waits (defaults are the protocol's).
    bac::Timings ClientTimings;

private:
    void run();
    bool reconnect(std::unique_ptr<BacnetClient>& client);
    void groupAll(std::uint32_t maxApdu);
    std::string prefix() const { return "协议实例Name=" + Name + ", code=" + Code; }

    std::atomic<std::uint32_t> maxApdu_{0};  // of the latest successful read; 0 unknown
    std::mutex collectingMu_;
    BacnetClient* collecting_ = nullptr;  // guarded by collectingMu_: the client of the collection in progress
};

// The "bacnet" entry of the protocol table.
base::Driver BacnetDriver();

// The first interface with an address outside the loopback range, empty when
// there is none.
std::string ChooseInterface();

}  // namespace ranvex::protocol::bacnet
