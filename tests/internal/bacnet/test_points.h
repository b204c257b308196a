// Point rows the BACnet device and instance tests build their devices from.
#pragma once

#include <string>

#include "models/config/point.h"

namespace ranvex::testing::bacnet {

inline models::config::Point analogInput(int instance) {
    models::config::Point p;
    p.Code = "ai" + std::to_string(instance);
    p.Name = p.Code;
    p.ObjectType = "AnalogInput";
    p.InstanceNum = instance;
    p.DataType = 1;
    return p;
}

}  // namespace ranvex::testing::bacnet
