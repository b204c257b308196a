#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "global/gva_model.h"
#include "platform/orm/schema.h"
#include "platform/orm/timestamp.h"

namespace ranvex::models::alarm {

// One alarm occurrence, table "alarm" of the alarm database.
struct Alarm : global::GVA_MODEL {
    std::string DeviceCategory;
    std::string DeviceType;
    std::string DeviceName;
    std::string DeviceCode;
    std::string ModelCode;
    std::string PointCode;
    std::string ThresholdType;
    std::string Location;
    std::string LocationIds;
    std::string LocationName;
    std::string Source;  // "kurn"
    std::string Value;
    std::string Type;  // "point", "device", "value"
    std::string Level;
    std::string Content;
    platform::orm::Timestamp StartTime;
    platform::orm::Timestamp EndTime;  // unset (NULL in the table) while active
    std::string Tag;
    std::string TypeTag;
    std::string State;  // "0" active, "1" recovered

    static constexpr std::string_view TableName() { return "alarm"; }
    static const platform::orm::Table<Alarm>& Schema();
};

}  // namespace ranvex::models::alarm
