#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/cmap/sharded_map.h"
#include "protocol/base/base_device.h"
#include "protocol/base/base_instance.h"
#include "protocol/protocol_instance.h"

namespace ranvex::task {

// What the task manager keeps of one running driver instance. Instance and Base are the
// same object seen through its two contracts.
struct RunningInstance {
    std::string Protocol;  // the word it was started under
    std::shared_ptr<protocol::ProtocolInstance> Instance;
    std::shared_ptr<protocol::base::BaseInstance> Base;
    // Initialises the device, enters it in the device registry, starts its push task and
    // adds it to the instance's devices.
    std::function<void(std::shared_ptr<protocol::base::BaseDevice>)> AddDevice;
};

// Instance code to the running instance of one protocol.
using InstanceRegistry = platform::cmap::ShardedMap<std::shared_ptr<RunningInstance>>;

InstanceRegistry& ModbusInstances();
InstanceRegistry& Iec104Instances();
InstanceRegistry& DianzongInstances();
InstanceRegistry& SnmpInstances();
InstanceRegistry& BacnetInstances();

// The five protocol words in lookup order: Modbus, IEC 104, PowerBus, SNMP, BACnet.
inline constexpr std::array<std::string_view, 5> kProtocolWords = {"modbus", "iec104", "dianzong", "snmp", "bacnet"};

// The registry of a protocol word, compared byte for byte; nullptr for any other word.
InstanceRegistry* RegistryOf(std::string_view word);

// The running instance of that code, searched in lookup order; nullptr when none runs.
std::shared_ptr<RunningInstance> FindRunning(std::string_view code);

// True when no registry holds an instance.
bool AllRegistriesEmpty();

}  // namespace ranvex::task
