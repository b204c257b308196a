#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error/error.h"
#include "protocol/base/engine_hooks.h"
#include "protocol/base/entities.h"
#include "protocol/base/thresholds.h"

namespace ranvex::protocol::base {

class BaseDevice;

// A point as decoded in this cycle, handed to AnalysisAlarm. Point is a row of the
// point rows the caller holds (shared and immutable) for as long as the evaluation runs.
struct PointData {
    const base::Point* Point = nullptr;
    std::string Value;
};

// One alarm to raise (State "0") or recover (State "1").
struct AlarmParam {
    std::string Type;  // "point", "device" or "value"
    std::string PointName;
    std::string PointCode;  // also the alarm record key
    std::string Level;
    std::string StrVal;
    std::string ThresholdValue;
    int LimitType = -1;  // 0 lower-lower, 1 lower, 2 upper, 3 upper-upper, -1 none
    std::string State;
};

struct AlarmRecord {
    std::string Level;
    std::optional<std::chrono::system_clock::time_point> StartTime;  // unset for cycle-counted records
    std::int64_t DurationCycle = 0;
    std::string HadAlarmLevel = ",";  // ",2,3," holds raised levels 2 and 3
};

struct ValueRecord {
    std::string Value;
    std::optional<std::string> NewValue;
    std::int64_t Periods = 0;
};

// The alarms of one running device: its thresholds, the records of the alarms raised and
// of the values watched for a change, the evaluation of a cycle's points and the device's
// offline alarm. Reads the device's current row and points, its stores and its clock.
class DeviceAlarms {
public:
    explicit DeviceAlarms(BaseDevice& device);
    DeviceAlarms(const DeviceAlarms&) = delete;
    DeviceAlarms& operator=(const DeviceAlarms&) = delete;

    void SetThresholds(ThresholdMap thresholds);
    std::shared_ptr<const ThresholdMap> Thresholds() const;
    Result<void> InitAlarmRecord();
    void ClearAlarmRecord(const std::string& key, const std::string& level);
    std::optional<AlarmRecord> GetAlarmRecord(const std::string& key) const;

    void AnalysisAlarm(const std::vector<PointData>& points);
    void DeviceOfflineAlarm(const std::function<void()>& callback);
    void RecoverDeviceOfflineAlarm(const std::function<void()>& callback);
    void resolveAlarm(const AlarmParam& param, const AlarmThreshold* threshold, const std::function<void()>& callback);
    std::string contentText(const AlarmParam& param, const std::string& tmpl) const;

private:
    struct Deferred {  // work left for after the alarm locks are released
        bool callback = false;
        std::optional<Alarm> send;
    };

    // Whether a raise of `level` on `code` finds that level raised and measured already.
    bool alreadyRaised(const std::string& code, const std::string& level);
    bool needAlarm(const AlarmParam& param, std::int64_t duration, std::int64_t durationCycle, Deferred& out);
    Alarm createAlarm(const AlarmParam& param, const std::string& content) const;
    void resolveAlarmLocked(const AlarmParam& param, const AlarmThreshold* threshold, Deferred& out);
    void resolveValueChangeAlarm(const base::Point& point, const std::string& value);
    std::shared_ptr<const ThresholdSet> thresholdSet() const;
    const EngineStores& stores() const;
    std::chrono::system_clock::time_point now() const;

    BaseDevice& device_;

    mutable std::shared_mutex thresholdMutex;
    std::shared_ptr<const ThresholdSet> thresholdSet_;  // guarded by thresholdMutex

    std::mutex alarmMutex;  // serialises alarm evaluation; taken before alarmRecordMutex
    mutable std::mutex alarmRecordMutex;
    std::unordered_map<std::string, AlarmRecord> alarmRecordMap_;  // guarded by alarmRecordMutex
    std::unordered_map<std::string, ValueRecord> valueRecordMap_;  // guarded by alarmMutex
};

}  // namespace ranvex::protocol::base
