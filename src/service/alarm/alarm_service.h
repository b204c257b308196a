#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "models/alarm/alarm.h"
#include "models/common/request.h"
#include "platform/error/error.h"

namespace ranvex::service::alarm {

using models::alarm::Alarm;

class AlarmService {
public:
    // Inserts the alarm and sets its ID.
    Result<void> Add(Alarm& alarm) const;
    // Sets end_time and state of the active ("0") alarms of the alarm's type, device and point.
    Result<void> Recover(const Alarm& alarm) const;
    Result<std::vector<Alarm>> QueryByDevice(const std::string& deviceCode) const;
    Result<std::vector<Alarm>> QueryByDeviceAndStateAndType(const std::string& deviceCode, const std::string& state,
                                                           const std::vector<std::string>& types) const;
    // Filter "deviceCode"; newest start time first, then the later end time.
    Result<models::common::PageResult<Alarm>> QueryByPage(const models::common::Page& page,
                                                          const std::map<std::string, std::string>& params) const;
    // Answers the deleted alarm; NotFound when there is none.
    Result<Alarm> DeleteById(uint64_t id) const;
    // Answers the deleted alarms; NotFound when none of the ids exists.
    Result<std::vector<Alarm>> DeleteByIds(const std::vector<uint64_t>& ids) const;
};

}  // namespace ranvex::service::alarm
