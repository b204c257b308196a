#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "platform/cmap/sharded_map.h"
#include "protocol/base/driver_instance.h"
#include "protocol/protocol_table.h"

namespace ranvex::task {

// Instance code to the running instance of one protocol.
using InstanceRegistry = platform::cmap::ShardedMap<std::shared_ptr<protocol::base::DriverInstance>>;

// One row of the protocol table as the task manager reads it: the word's facts and the
// registry of its running instances. The driver of the word, when one is wired, is found
// with FindDriver (task/driver.h).
struct ProtocolEntry {
    const protocol::ProtocolWord* Word;
    InstanceRegistry* Registry;
};

// The rows in lookup order: Modbus, IEC 104, PowerBus, SNMP, BACnet.
std::span<const ProtocolEntry> ProtocolTable();
// The row of a word, compared byte for byte; nullptr for any other text.
const ProtocolEntry* FindProtocol(std::string_view word);

InstanceRegistry& ModbusInstances();
InstanceRegistry& Iec104Instances();
InstanceRegistry& DianzongInstances();
InstanceRegistry& SnmpInstances();
InstanceRegistry& BacnetInstances();

// The registry of a protocol word; nullptr for any other text.
InstanceRegistry* RegistryOf(std::string_view word);

// The running instance of that code, searched in lookup order; nullptr when none runs.
std::shared_ptr<protocol::base::DriverInstance> FindRunning(std::string_view code);

// True when no registry holds an instance.
bool AllRegistriesEmpty();

}  // namespace ranvex::task
