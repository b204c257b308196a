#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/error/error.h"
#include "protocol/protocol_device.h"

namespace ranvex::protocol::base {

class BaseDevice;

using DataSource = std::function<Result<DataMap>()>;

// The pushes of one running device: the periodic push task, the change pushes and the
// continued pushes after a change, and the cycle-end push of "__TIME__". Reads the device's
// current row for its push settings.
class DevicePush {
public:
    explicit DevicePush(BaseDevice& device) : device_(device) {}
    DevicePush(const DevicePush&) = delete;
    DevicePush& operator=(const DevicePush&) = delete;

    Result<void> PushDataTask(DataSource source);
    void StopPush();
    // Stops the periodic push and waits for a push under way.
    void StopPushAndWait();
    void PushDataChange(const DataMap& changed);
    // The cycle-end push: "__TIME__" as the local time text of `at`, and the points whose
    // continued push is due, read from `source`.
    void ResolveTimeAndContinuePush(const std::function<void(const std::string&)>& setTime, const DataSource& source,
                                    std::chrono::system_clock::time_point at);
    void PushData(const DataMap& data);
    void PushToMq(const std::string& deviceCode, const std::string& modelCode, const std::string& body);

private:
    struct PushTask;  // a periodic push on the shared I/O service's timers

    BaseDevice& device_;

    std::mutex pushTaskMu_;
    bool pushTaskFlag_ = false;              // guarded by pushTaskMu_
    std::shared_ptr<PushTask> cancelPush_;  // guarded by pushTaskMu_: the running task
    std::shared_ptr<PushTask> lastPush_;    // guarded by pushTaskMu_: the latest task, for StopPushAndWait

    std::mutex continueMu_;
    std::optional<std::unordered_map<std::string, std::int64_t>> continuePushCountMap_;  // guarded by continueMu_
};

}  // namespace ranvex::protocol::base
