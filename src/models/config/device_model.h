#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "global/gva_model.h"
#include "platform/orm/schema.h"

namespace ranvex::models::config {

// A named set of points and thresholds shared by the devices that follow it.
struct DeviceModel : global::GVA_MODEL {
    std::string Name;
    std::string Code;  // unique; written on insert only
    std::string Protocol;

    static constexpr std::string_view TableName() { return "device_model"; }
    static const platform::orm::Table<DeviceModel>& Schema();
};

// Answer row of the model list by protocol.
struct DeviceModelNoProtocol {
    std::string Name;  // "name"
    std::string Code;  // "code"
};

nlohmann::ordered_json ToJson(const DeviceModelNoProtocol& row);

}  // namespace ranvex::models::config
