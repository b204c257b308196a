#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/config/device.h"
#include "platform/error/error.h"

namespace ranvex::platform::orm {
class Session;
}

namespace ranvex::service::config {

using models::config::Device;

class DeviceService {
public:
    Result<Device> Query(uint64_t id) const;
    Result<Device> QueryByCode(const std::string& code) const;
    Result<std::vector<Device>> QueryByPi(const std::string& piCode) const;
    Result<std::vector<Device>> QueryByPiAndState(const std::string& piCode, int64_t state) const;
    // Push type 1 or 3 with a push period below 100 stores 100. With UseModelMethod 1 and
    // a model code, the model's points and thresholds are copied to the device, which is
    // stored without model code. A batch of the copy that cannot be stored (a code the
    // device has already) is left out; the operation still succeeds.
    Result<void> Add(Device device) const;
    // Each copying device in a transaction of its own, then the others together; the first
    // failure is answered, and what was stored before it stays.
    Result<void> BatchAdd(std::vector<Device> devices) const;
    // The same inside the caller's transaction tx, each of those transactions a savepoint of it.
    Result<void> BatchAdd(platform::orm::Session& tx, std::vector<Device> devices) const;
    // As Add, but the copy takes points only, and the row is updated by id.
    Result<void> Update(Device device) const;
    // The device and, when it follows no model, its points and thresholds.
    Result<void> DeleteById(uint64_t id) const;
    // The device and its points; its thresholds too when modelCode is empty.
    Result<void> DeleteByCode(const std::string& code, const std::string& modelCode) const;
    Result<void> SetState(uint64_t id, int64_t state) const;
};

}  // namespace ranvex::service::config
