#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "global/gva_model.h"
#include "platform/orm/schema.h"

namespace ranvex::models::config {

// One value of a model or device, with the address fields of its protocol.
// Code is unique together with ModelCode and DeviceCode.
struct Point : global::GVA_MODEL {
    std::string Name;
    std::string Code;  // written on insert only
    std::string ModelCode;
    std::string DeviceCode;
    std::string Function;
    int64_t Start = 0;
    int64_t Length = 0;
    std::string Ver;
    std::string Cid1;
    std::string CommdInfo;
    uint64_t ReportId = 0;
    int64_t BinaryPosition = 0;
    int64_t BinaryLength = 0;
    std::string ObjectType;
    int64_t InstanceNum = 0;
    std::string ValueFormula;
    std::string WriteValueFormula;
    bool ReadSeparately = false;
    int64_t DataType = 0;
    std::string OfflineValue;
    std::string Unit;
    bool UseValueChange = false;
    int64_t VcDurationCycle = 0;
    std::string VcLevel;
    std::string VcContent;
    bool UseAlarm = false;

    bool operator==(const Point&) const = default;

    static constexpr std::string_view TableName() { return "point"; }
    static const platform::orm::Table<Point>& Schema();
};

}  // namespace ranvex::models::config
