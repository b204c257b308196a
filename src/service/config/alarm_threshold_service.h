/*
 * Declares the lookups, inserts, updates and deletes for stored alarm thresholds, with failures
 * reported through Result.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/config/alarm_threshold.h"
#include "platform/error/error.h"

namespace ranvex::platform::orm {
// A forward declaration is enough, because Session appears here only as a reference.
class Session;
}

namespace ranvex::service::config {

using models::config::AlarmThreshold;

class AlarmThresholdService {
public:
    Result<std::vector<AlarmThreshold>> QueryByModelOrDeviceCode(const std::string& modelCode,
                                                                 const std::string& deviceCode) const;
    Result<AlarmThreshold> Query(uint64_t id) const;
    Result<std::vector<AlarmThreshold>> QueryByParams(const nlohmann::json& conditions) const;
    // Taken by value, so nothing the insert sets in the threshold reaches the caller.
    Result<void> Add(AlarmThreshold threshold) const;
    // All or none; an empty list touches nothing.
    Result<void> BatchAdd(std::vector<AlarmThreshold> thresholds) const;
    // For a caller that already has a transaction open; the overload above runs a write of its
    // own.
    Result<void> BatchAdd(platform::orm::Session& tx, std::vector<AlarmThreshold> thresholds) const;
    // Every column but id, owner and point codes included.
    Result<void> Update(const AlarmThreshold& threshold) const;
    Result<void> Delete(uint64_t id) const;
    Result<void> DeleteByIds(const std::vector<uint64_t>& ids) const;
};

}  // namespace ranvex::service::config
