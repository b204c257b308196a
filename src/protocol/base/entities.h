#pragma once

#include "models/alarm/alarm.h"
#include "models/config/alarm_threshold.h"
#include "models/config/device.h"
#include "models/config/point.h"

namespace ranvex::protocol::base {

using Device = models::config::Device;
using Point = models::config::Point;
using AlarmThreshold = models::config::AlarmThreshold;
using Alarm = models::alarm::Alarm;

}  // namespace ranvex::protocol::base
