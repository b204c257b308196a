#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "global/gva_model.h"
#include "platform/orm/schema.h"
#include "platform/orm/timestamp.h"

namespace ranvex::models::config {

// One workbook import.
struct ImportRecord : global::GVA_MODEL {
    std::string FilePath;
    platform::orm::Timestamp CreateTime;  // set to the local time on insert when unset
    std::string Result;                   // one line per message, each ending in "\n"
    int64_t State = 0;                    // 0 running, 1 finished

    static constexpr std::string_view TableName() { return "import_record"; }
    static const platform::orm::Table<ImportRecord>& Schema();
};

}  // namespace ranvex::models::config
