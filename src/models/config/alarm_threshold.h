#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "global/gva_model.h"
#include "platform/orm/schema.h"

namespace ranvex::models::config {

// One alarm rule of one point of a model or device.
struct AlarmThreshold : global::GVA_MODEL {
    std::string DeviceCode;
    std::string ModelCode;
    std::string PointCode;
    std::string Type;  // "0" status, "1" limits, "2" script, "3" value change
    std::string TypeTag;
    std::string Tag;
    std::string StatusValue;
    std::string UpperLimit;
    double TopLimit = 0;
    std::string TopRecover;
    std::string BottomRecover;
    double BottomLimit = 0;
    std::string LowerLimit;
    std::string StatusLevel;
    std::string UpperLevel;
    std::string TopLevel;
    std::string BottomLevel;
    std::string LowerLevel;
    std::string Content;
    int64_t Duration = 0;       // seconds
    int64_t DurationCycle = 0;  // evaluations

    static constexpr std::string_view TableName() { return "alarm_threshold"; }
    static const platform::orm::Table<AlarmThreshold>& Schema();
};

}  // namespace ranvex::models::config
