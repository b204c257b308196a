#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "global/gva_model.h"
#include "platform/orm/schema.h"

namespace ranvex::models::config {

// The row of system settings: collector code and message-queue settings.
struct SystemConfig : global::GVA_MODEL {
    std::string CCode;  // JSON "ccode"
    std::string HeartBeatUrl;
    int64_t HeartBeatPeriod = 0;
    int64_t HeartBeatFailedCount = 0;
    int64_t HeartBeatFailedPeriod = 0;
    std::string NameServers;  // joined by ","
    int64_t Retry = 0;
    std::string DataTopic;

    static constexpr std::string_view TableName() { return "system_config"; }
    static const platform::orm::Table<SystemConfig>& Schema();
};

}  // namespace ranvex::models::config
