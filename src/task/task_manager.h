#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// A code that already runs (in any registry), or that another start holds, is not started
// again; a stop that comes while it reads and builds makes it register nothing.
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

// Starts the stored instance of that code when it is enabled; the way the start and restart
// orders start an idle code. A start of that code under way is taken as this one (nothing is
// read or logged); a code that runs is not started again, as startPi logs.
void startPiByCode(const std::string& code);

// The orders on one instance code as the monitor takes them; `word` is the order's protocol
// word. Each code is at any moment idle, starting (a start reads the store and builds its
// objects), registered (running or stopping) or waiting to start again once its object (or
// a start under way) has ended; the orders and the ends move it between these under one lock.
// A stop ends the object of that word and code, or makes the start that holds the code
// register nothing, and drops a start waiting for either.
void StopPiOrder(const std::string& word, const std::string& code);
// A start of an idle code starts it on the calling thread; one whose object is stopping, or
// whose start was stopped, starts again once that has ended; a running code, or one whose
// start is under way, is left alone.
void StartPiOrder(const std::string& word, const std::string& code);
// Stops the object (or the start under way) and starts the code again once it has ended,
// without a thread waiting for it; an idle code starts at once. One start waits per code.
void RestartPiOrder(const std::string& word, const std::string& code);

// Logs, once each, the starts that have waited longer than `notice` for an end; they still
// start when it comes.
void LogLateRestarts(std::chrono::milliseconds notice);
// Starts waiting for an end.
std::size_t PendingRestarts();

// Stops every running instance, drops every waiting start and makes every start under way
// register nothing, then checks once per tick, at most 301 times, whether all registries have
// emptied and no start is under way (the check of a tick comes at once when the last one
// ends). True when they did.
bool StopTask();
bool StopTask(std::chrono::milliseconds tick);

// The end of collection when the process ends: no waiting start starts, no start under way
// registers and none begins while it runs, every running instance is stopped (also one
// registered meanwhile) and the registries and the starts under way are waited for until
// none is left or the deadline has passed. Logs nothing of its own. True when none was left.
bool StopAll(std::chrono::steady_clock::time_point deadline);

}  // namespace ranvex::task
