#pragma once

#include <functional>
#include <string>

#include "models/config/system_config.h"
#include "platform/error/error.h"

namespace ranvex::platform::orm {
class Session;
}

namespace ranvex::service::config {

using models::config::SystemConfig;

// Applies a system configuration to the process (collector code, topic, producer).
using SysConfigLoader = std::function<Result<void>(const SystemConfig&)>;

class SystemConfigService {
public:
    // The first row, or an empty record when the table is empty.
    Result<SystemConfig> Query() const;
    // Inserts the row, then applies it.
    Result<void> Add(SystemConfig config) const;
    // Writes every column of the row by id, then applies the record. An id that no row
    // has is NotFound and nothing is applied.
    Result<void> Update(const SystemConfig& config) const;
    // Sets the collector code of every row (with no row, stores one holding only the code),
    // then applies the first row.
    Result<void> UpdateCcode(const std::string& code) const;
    // UpdateCcode's store step in the caller's transaction; applies nothing.
    Result<void> StoreCcode(platform::orm::Session& tx, const std::string& code) const;
    // Applies the stored first row (the one Query answers).
    Result<void> ApplyStored() const;
    // Runs the installed loader; without one, nothing is applied.
    Result<void> LoadSysConfig(const SystemConfig& config) const;

    // Installed once at start-up by the piece that owns the producer.
    static void SetLoader(SysConfigLoader loader);
};

}  // namespace ranvex::service::config
