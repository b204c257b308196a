#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "models/config/device.h"
#include "models/config/point.h"
#include "models/config/protocol_instance.h"
#include "protocol/base/base_device.h"
#include "task/registries.h"

namespace ranvex::task {

// Builds one driver's device object from its stored row: the base fields only; the rest
// is the driver's Init.
using MakeDeviceFn = std::function<std::shared_ptr<protocol::base::BaseDevice>(
    const std::string& piCode, const models::config::Device& row, std::int64_t period,
    std::vector<models::config::Point> points)>;
// Builds the driver's instance object from the stored row (its own fields) and the device
// objects made by MakeDevice, in order. The task manager fills the BaseInstance fields.
using MakeInstanceFn = std::function<RunningInstance(const models::config::ProtocolInstance& row,
                                                     std::vector<std::shared_ptr<protocol::base::BaseDevice>> devices)>;

struct DriverFactory {
    MakeDeviceFn MakeDevice;
    MakeInstanceFn MakeInstance;
};

// Enters the factory of one of the five protocol words, replacing an earlier one. False
// (nothing entered) for any other word or an incomplete factory.
bool RegisterDriver(std::string_view word, DriverFactory factory);
void UnregisterDriver(std::string_view word);
std::optional<DriverFactory> FindDriver(std::string_view word);

// The factory of a driver whose types follow the common shape:
//   DeviceT(std::string piCode, Device row, int64_t period, std::vector<Point> points)
//   InstanceT(std::vector<std::shared_ptr<DeviceT>> devices), deriving from ProtocolInstance
//   and BaseInstance, with AddDevice(std::shared_ptr<DeviceT>).
// fill copies the instance's own fields from the stored row.
template <class InstanceT, class DeviceT>
DriverFactory DriverOf(std::function<void(InstanceT&, const models::config::ProtocolInstance&)> fill) {
    static_assert(std::is_base_of_v<protocol::base::BaseDevice, DeviceT>);
    static_assert(std::is_base_of_v<protocol::ProtocolInstance, InstanceT>);
    static_assert(std::is_base_of_v<protocol::base::BaseInstance, InstanceT>);
    DriverFactory f;
    f.MakeDevice = [](const std::string& piCode, const models::config::Device& row, std::int64_t period,
                      std::vector<models::config::Point> points) -> std::shared_ptr<protocol::base::BaseDevice> {
        return std::make_shared<DeviceT>(piCode, row, period, std::move(points));
    };
    f.MakeInstance = [fill = std::move(fill)](const models::config::ProtocolInstance& row,
                                              std::vector<std::shared_ptr<protocol::base::BaseDevice>> devices) {
        std::vector<std::shared_ptr<DeviceT>> typed;
        typed.reserve(devices.size());
        for (auto& d : devices) {
            if (auto t = std::dynamic_pointer_cast<DeviceT>(d)) typed.push_back(std::move(t));
        }
        auto instance = std::make_shared<InstanceT>(std::move(typed));
        if (fill) fill(*instance, row);
        RunningInstance r;
        r.Instance = instance;
        r.Base = instance;
        r.AddDevice = [instance](std::shared_ptr<protocol::base::BaseDevice> d) {
            if (auto t = std::dynamic_pointer_cast<DeviceT>(d)) instance->AddDevice(std::move(t));
        };
        return r;
    };
    return f;
}

}  // namespace ranvex::task
