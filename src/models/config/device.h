#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "global/gva_model.h"
#include "platform/orm/schema.h"

namespace ranvex::models::config {

// One field device under one protocol instance.
struct Device : global::GVA_MODEL {
    std::string Name;
    std::string Code;       // unique; written on insert only
    std::string ModelCode;  // empty: the device has points and thresholds of its own
    int64_t UseModelMethod = 0;  // JSON only: 1 asks the store to copy the model's rows
    std::string SlaveId;
    int64_t ReadInterval = 0;  // milliseconds
    std::string PiCode;
    std::string Category;
    std::string Type;
    std::string Floor;
    std::string Room;
    uint64_t Location = 0;
    std::string LocationIds;
    std::string LocationName;
    std::string LocationDetail;
    int64_t OfflineDurationCycle = 0;
    int64_t OfflineRetryPeriod = 0;
    bool OfflineAlarmFlag = false;
    std::string OfflineAlarmLevel;
    std::string OfflineAlarmContent;
    int64_t OfflineAlarmDurationCycle = 0;
    int64_t FastOfflineNum = 0;
    std::string TypeTag;
    bool UseAlarmShield = false;
    bool PushToMq = false;
    int64_t PushType = 0;            // 0 to 5
    int64_t PushPeriod = 0;          // milliseconds
    int64_t ContinuePushPeriod = 0;  // collection cycles
    int64_t State = 0;               // 1 enabled

    static constexpr std::string_view TableName() { return "device"; }
    static const platform::orm::Table<Device>& Schema();
};

}  // namespace ranvex::models::config
