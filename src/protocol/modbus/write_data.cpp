/*
 * Hands each device's point values to WriteDeviceValues in request order and joins the returned
 * texts into one answer.
 */
#include "models/common/request.h"
#include "protocol/modbus/modbus_instance.h"

namespace ranvex::protocol::modbus {

std::string ModbusInstance::WriteData(const models::common::WriteDataParams& params) {
    std::string answer;
    for (const auto& element : params.DeviceValues) {
        std::vector<std::pair<std::string, std::string>> values;
        for (const auto& pv : element.PointValues) values.emplace_back(pv.PointCode, pv.Value);
        bool refused = false;
        answer += WriteDeviceValues(element.DeviceCode, values, &refused);
        // The refusing device's text is already in the answer; devices after it are not tried.
        if (refused) break;
    }
    return answer;
}

}  // namespace ranvex::protocol::modbus
