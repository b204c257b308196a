#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/config/protocol_instance.h"
#include "platform/error/error.h"

namespace ranvex::platform::orm {
class Session;
}

namespace ranvex::service::config {

using models::config::ProtocolInstance;

class ProtocolInstanceService {
public:
    Result<ProtocolInstance> Query(uint64_t id) const;
    Result<ProtocolInstance> QueryByCode(const std::string& code) const;
    Result<std::vector<ProtocolInstance>> QueryByState(int64_t state) const;
    Result<std::vector<ProtocolInstance>> QueryAll() const;
    // A "modbus" instance with a period below 100 is stored with 100.
    Result<void> Add(ProtocolInstance instance) const;
    Result<void> BatchAdd(std::vector<ProtocolInstance> instances) const;
    Result<void> BatchAdd(platform::orm::Session& tx, std::vector<ProtocolInstance> instances) const;
    // Every column but id and code; the period is stored as given.
    Result<void> Update(const ProtocolInstance& instance) const;
    // The instance, its devices and their points; the devices' thresholds stay.
    Result<void> Delete(const std::string& code) const;
    // Every instance, every device and every point.
    Result<void> DeleteAll() const;
    // The same inside the caller's transaction tx.
    Result<void> DeleteAll(platform::orm::Session& tx) const;
    Result<void> SetStateByCode(const std::string& code, int64_t state) const;
};

}  // namespace ranvex::service::config
