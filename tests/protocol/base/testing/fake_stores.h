/*
 * Replaces the databases behind a device with plain members that a test fills beforehand and
 * inspects afterwards. Bind returns functions that capture this object by pointer, so it must
 * outlive every use of them. The codes and filters passed to the queries are ignored, so one
 * instance describes one device's situation. The switches are read at each call and can be flipped
 * after binding.
 */
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/base/engine_hooks.h"

namespace ranvex::protocol::base::testing {

// In-memory stores with switches that make each operation fail.
struct FakeStores {
    std::mutex mu;
    base::Device device;                         // guarded by mu
    std::vector<base::Point> points;             // guarded by mu
    std::vector<base::AlarmThreshold> thresholds;  // guarded by mu
    std::vector<base::Alarm> active;              // guarded by mu: answers of QueryAlarms
    std::vector<base::Alarm> added;               // guarded by mu
    std::vector<base::Alarm> recovered;           // guarded by mu
    std::atomic<bool> failDevice{false}, failPoints{false}, failThresholds{false}, failQueryAlarms{false},
        failAdd{false}, failRecover{false};
    std::atomic<int> thresholdQueries{0};
    std::uint64_t nextId = 1;  // guarded by mu

    std::shared_ptr<const EngineStores> Bind() {
        auto s = std::make_shared<EngineStores>();
        s->QueryDeviceByCode = [this](const std::string&) -> Result<base::Device> {
            // The switches are atomic and read before the lock, so a test can set them without
            // taking mu.
            if (failDevice) return Fail(ErrorKind::Io, "device query failed");
            std::lock_guard lock(mu);
            return device;
        };
        s->QueryPoints = [this](const std::string&, const std::string&) -> Result<std::vector<base::Point>> {
            if (failPoints) return Fail(ErrorKind::Io, "point query failed");
            std::lock_guard lock(mu);
            return points;
        };
        s->QueryThresholds = [this](const std::string&,
                                    const std::string&) -> Result<std::vector<base::AlarmThreshold>> {
            // Counted before the failure check, so failed queries are included.
            ++thresholdQueries;
            if (failThresholds) return Fail(ErrorKind::Io, "threshold query failed");
            std::lock_guard lock(mu);
            return thresholds;
        };
        // Answers only what the test put in active. Alarms added or recovered through this object
        // do not change it, so a test that wants them back must update it.
        s->QueryAlarms = [this](const std::string&, const std::string&,
                                const std::vector<std::string>&) -> Result<std::vector<base::Alarm>> {
            if (failQueryAlarms) return Fail(ErrorKind::Io, "alarm query failed");
            std::lock_guard lock(mu);
            return active;
        };
        // Writes the new ID into the caller's alarm before storing the copy, so both carry it. IDs
        // run 1, 2, 3; a failed insert uses none up and leaves the alarm unchanged.
        s->AddAlarm = [this](base::Alarm& a) -> Result<void> {
            if (failAdd) return Fail(ErrorKind::Io, "insert failed");
            std::lock_guard lock(mu);
            a.ID = nextId++;
            added.push_back(a);
            return {};
        };
        s->RecoverAlarm = [this](const base::Alarm& a) -> Result<void> {
            if (failRecover) return Fail(ErrorKind::Io, "update failed");
            std::lock_guard lock(mu);
            recovered.push_back(a);
            return {};
        };
        return s;
    }
};

}  // namespace ranvex::protocol::base::testing
