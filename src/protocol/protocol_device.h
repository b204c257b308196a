#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/error/error.h"

namespace ranvex::protocol {

// Code (point code, "__STATE__", "__TIME__") to value text.
using DataMap = std::unordered_map<std::string, std::string>;

// One device under a running instance.
class ProtocolDevice {
public:
    virtual ~ProtocolDevice() = default;

    virtual void ClearAlarmRecord(const std::string& key, const std::string& level) = 0;
    // Ends one cycle of the device: stamps "__TIME__" and makes the cycle-end push.
    virtual void FinishCollectOper() = 0;
    virtual std::optional<std::string> GetData(const std::string& code) = 0;
    virtual Result<DataMap> GetDataMap() = 0;
    // Rebuilds the driver's own state of the device (always a new, empty data map).
    virtual Result<void> Init() = 0;
    // Starts the periodic push task where the push type asks for one.
    virtual Result<void> Push() = 0;
    // true: offline, false: online.
    virtual void SetDeviceState(bool offline) = 0;
    virtual void StopPush() = 0;
    virtual void UpdateConfig(std::function<void()> beforeRefresh, std::function<void()> afterRefresh) = 0;
};

}  // namespace ranvex::protocol
