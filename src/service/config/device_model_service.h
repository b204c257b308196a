#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "models/common/request.h"
#include "models/config/device_model.h"
#include "platform/error/error.h"

namespace ranvex::platform::orm {
class Session;
}

namespace ranvex::service::config {

using models::config::DeviceModel;
using models::config::DeviceModelNoProtocol;

class DeviceModelService {
public:
    Result<DeviceModel> Query(uint64_t id) const;
    // Filters "code", "name" and "protocol" (equality, also when empty); other keys ignored.
    Result<models::common::PageResult<DeviceModel>> QueryByPage(const models::common::Page& page,
                                                                const std::map<std::string, std::string>& params) const;
    Result<std::vector<DeviceModelNoProtocol>> QueryByProtocol(const std::string& protocol) const;
    Result<void> Add(DeviceModel model) const;
    Result<void> BatchAdd(std::vector<DeviceModel> models) const;
    Result<void> BatchAdd(platform::orm::Session& tx, std::vector<DeviceModel> models) const;
    // Sets name and protocol.
    Result<void> Update(const DeviceModel& model) const;
    // The model and its points; its thresholds and the devices naming it stay.
    Result<void> DeleteByCode(const std::string& code) const;
    Result<void> DeleteByCodes(const std::vector<std::string>& codes) const;
    // Every point and every model.
    Result<void> DeleteAll() const;
    // The same inside the caller's transaction tx.
    Result<void> DeleteAll(platform::orm::Session& tx) const;
};

}  // namespace ranvex::service::config
