#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "models/config/device.h"
#include "models/config/protocol_instance.h"
#include "protocol/protocol_instance.h"
#include "task/protocol_table.h"

namespace ranvex::task {

// Starts every stored instance whose State is 1, in stored order.
void StartTask();

// Starts the instance the row describes: its enabled devices with their points and
// thresholds, the driver's objects, the registry entry, then Run on the worker pool.
// A code that already runs (in any registry) is not started again.
void startPi(const models::config::ProtocolInstance& row);

// What a device build logs before the error when a read fails.
struct DeviceBuildTexts {
    std::string Points;      // the point rows could not be read
    std::string Thresholds;  // the thresholds could not be read
};

// A device of the driver from its stored row, with its points and thresholds read from
// the stores; nullptr when the driver makes none or after a logged failed read.
std::shared_ptr<protocol::base::BaseDevice> BuildDevice(const DriverFactory& driver, const std::string& piCode,
                                                        const models::config::Device& row, std::int64_t period,
                                                        const DeviceBuildTexts& texts);

// The running instance of that code (lookup order Modbus, IEC 104, PowerBus, SNMP,
// BACnet); nullptr when none runs.
std::shared_ptr<protocol::ProtocolInstance> GetProtocolInstance(const std::string& code);

// Runs `start` once the running object of that code has ended: at the end of that object's
// Run, or here when none runs any longer. One restart waits per code (a later one replaces
// it) and no thread waits for it.
void RestartAfterEnd(const std::string& code, std::function<void()> start);
// Logs, once each, the restarts that have waited longer than `notice` for an end; they still
// start when it comes.
void LogLateRestarts(std::chrono::milliseconds notice);
// Drops the restart waiting for that code, if any.
void CancelRestart(const std::string& code);
// Restarts waiting for an end.
std::size_t PendingRestarts();

// Stops every running instance and checks once per tick, at most 301 times, whether all
// registries have emptied (the check of a tick comes at once when the last one ends). True
// when they did.
bool StopTask();
bool StopTask(std::chrono::milliseconds tick);

// The end of collection when the process ends: no waiting restart starts, every running
// instance is stopped (also one registered meanwhile) and the registries are waited for until
// they are empty or the deadline has passed. Logs nothing of its own. True when they emptied.
bool StopAll(std::chrono::steady_clock::time_point deadline);

}  // namespace ranvex::task
