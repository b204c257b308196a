#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "models/config/protocol_instance.h"
#include "protocol/base/driver_instance.h"
#include "protocol/base/entities.h"

namespace ranvex::protocol::base {

using StoredInstance = models::config::ProtocolInstance;

// Builds a driver's device object from its stored row: the base fields only; the rest is
// the driver's Init.
using MakeDeviceFn = std::function<std::shared_ptr<BaseDevice>(const std::string& piCode, const Device& row,
                                                               std::int64_t period, std::vector<Point> points)>;
// Builds the driver's instance from the stored row (its own fields) with the device
// objects made by MakeDevice, in order. The task manager fills the BaseInstance fields.
using MakeInstanceFn =
    std::function<std::shared_ptr<DriverInstance>(const StoredInstance& row, std::vector<std::shared_ptr<BaseDevice>> devices)>;

// What a driver hands to the protocol table: its factories.
struct Driver {
    MakeDeviceFn MakeDevice;
    MakeInstanceFn MakeInstance;
};

// The factory of a driver of the common shape:
//   DeviceT(std::string piCode, Device row, std::int64_t period, std::vector<Point> points)
//   InstanceT(std::vector<std::shared_ptr<DeviceT>> devices), a DriverInstance.
// fill copies the instance's own fields from the stored row (its stored-field mapping).
// A device of another type is logged and left out.
template <class InstanceT, class DeviceT>
Driver DriverOf(std::function<void(InstanceT&, const StoredInstance&)> fill) {
    static_assert(std::is_base_of_v<BaseDevice, DeviceT>);
    static_assert(std::is_base_of_v<DriverInstance, InstanceT>);
    Driver d;
    d.MakeDevice = [](const std::string& piCode, const Device& row, std::int64_t period,
                      std::vector<Point> points) -> std::shared_ptr<BaseDevice> {
        return std::make_shared<DeviceT>(piCode, row, period, std::move(points));
    };
    d.MakeInstance = [fill = std::move(fill)](const StoredInstance& row, std::vector<std::shared_ptr<BaseDevice>> devices)
        -> std::shared_ptr<DriverInstance> {
        std::vector<std::shared_ptr<DeviceT>> typed;
        typed.reserve(devices.size());
        for (auto& device : devices) {
            if (!device) continue;
            if (auto t = std::dynamic_pointer_cast<DeviceT>(device)) {
                typed.push_back(std::move(t));
            } else {
                LogForeignDevice(row.Code, *device);
            }
        }
        auto instance = std::make_shared<InstanceT>(std::move(typed));
        if (fill) fill(*instance, row);
        return instance;
    };
    return d;
}

}  // namespace ranvex::protocol::base
