#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "models/config/protocol_word.h"
#include "platform/cmap/sharded_map.h"
#include "protocol/base/driver.h"
#include "protocol/base/driver_instance.h"

namespace ranvex::task {

// Instance code to the running instance of one protocol.
using InstanceRegistry = platform::cmap::ShardedMap<std::shared_ptr<protocol::base::DriverInstance>>;

using DriverFactory = protocol::base::Driver;
using protocol::base::DriverOf;
using models::config::RunPeriod;

// The driver of one word: wired while the process starts, read by the task threads.
class DriverSlot {
public:
    void Set(std::optional<DriverFactory> driver) {
        std::lock_guard lock(mu_);
        driver_ = std::move(driver);
    }
    std::optional<DriverFactory> Get() const {
        std::lock_guard lock(mu_);
        return driver_;
    }

private:
    mutable std::mutex mu_;
    std::optional<DriverFactory> driver_;  // guarded by mu_
};

// One row of the engine's protocol table: the word's facts, the registry of its running
// instances and its driver, when one is wired.
struct ProtocolEntry {
    const models::config::ProtocolWord* Word;
    InstanceRegistry* Registry;
    DriverSlot* Driver;
};

// The rows in lookup order: Modbus, IEC 104, PowerBus, SNMP, BACnet.
std::span<const ProtocolEntry> ProtocolTable();
// The row of a word, compared byte for byte; nullptr for any other text.
const ProtocolEntry* FindProtocol(std::string_view word);

// The registry of a protocol word; nullptr for any other text.
InstanceRegistry* RegistryOf(std::string_view word);

// The running instance of that code, searched in lookup order; nullptr when none runs.
std::shared_ptr<protocol::base::DriverInstance> FindRunning(std::string_view code);

// True when no registry holds an instance.
bool AllRegistriesEmpty();

// Wires the driver of one of the table's words, replacing an earlier one. False (nothing
// wired) for any other word or an incomplete factory. A word without a driver is stored
// and edited as any other, but not collected.
bool RegisterDriver(std::string_view word, DriverFactory factory);
void UnregisterDriver(std::string_view word);
std::optional<DriverFactory> FindDriver(std::string_view word);

}  // namespace ranvex::task
