#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/error/error.h"
#include "protocol/base/engine_hooks.h"
#include "protocol/protocol_device.h"

namespace ranvex::protocol::base {

// A point as decoded in this cycle, handed to AnalysisAlarm.
struct PointData {
    base::Point Point;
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

// The stored row and the points of a running device, published as one immutable whole.
struct DeviceConfig {
    base::Device Device;
    std::vector<base::Point> Points;
};

using ThresholdMap = std::unordered_map<std::string, std::vector<AlarmThreshold>>;
using VcThresholdMap = std::unordered_map<std::string, AlarmThreshold>;
using DataSource = std::function<Result<DataMap>()>;

// Splits thresholds: type exactly "3" to the value-change map (a later one of a point
// replaces an earlier one), all others appended to the point's list in order.
void SplitThresholds(const std::vector<AlarmThreshold>& all, ThresholdMap& thresholds, VcThresholdMap& vc);

// Embedded first in every driver's device: everything about a running device that does
// not depend on its protocol. Implements ClearAlarmRecord, StopPush and UpdateConfig of
// the device contract; each driver supplies the rest.
class BaseDevice : public ProtocolDevice, public std::enable_shared_from_this<BaseDevice> {
public:
    using SystemClock = std::chrono::system_clock;

    BaseDevice(std::string piCode, base::Device device, std::int64_t period,
               std::vector<base::Point> points);
    ~BaseDevice() override;

    const std::string PiCode;
    const std::int64_t Period;

    // The current row and points; a reader keeps the snapshot it took for as long as it
    // needs it, and never sees a mixture of an old and a new configuration.
    std::shared_ptr<const DeviceConfig> Config() const;
    std::shared_ptr<const base::Device> DeviceRow() const;
    std::shared_ptr<const std::vector<base::Point>> Points() const;

    // Test seams: the stores, the clock and the refresh's poll of CollectDataFlag.
    void SetStores(std::shared_ptr<const EngineStores> stores);
    void SetClock(std::function<SystemClock::time_point()> now);
    void SetRefreshPollInterval(std::chrono::milliseconds interval) { refreshPoll_ = interval; }

    // ---- thresholds, alarm records, refresh ----
    void SetThresholds(ThresholdMap thresholds);
    void SetVcThresholds(const VcThresholdMap& vc);
    std::shared_ptr<const ThresholdMap> Thresholds() const;
    Result<void> InitDeviceThresholds(const std::string& modelCode, const std::string& deviceCode);
    Result<void> InitAlarmRecord();
    void ClearAlarmRecord(const std::string& key, const std::string& level) override;
    std::optional<AlarmRecord> GetAlarmRecord(const std::string& key) const;
    void UpdateConfig(std::function<void()> beforeRefresh, std::function<void()> afterRefresh) override;
    int RefreshConfigCount() const;

    // Collection handshake: true (and CollectDataFlag set) when the device is enabled and
    // no refresh is admitted, as one step under the refresh lock. EndCollect clears it.
    bool TryBeginCollect();
    void EndCollect() { CollectDataFlag.store(false); }
    std::atomic<bool> CollectDataFlag{false};

    bool IsOffline();
    void ResetOfflineDurationCycle() { offlineDurationCycle_ = 0; }

    // ---- alarms ----
    void AnalysisAlarm(const std::vector<PointData>& points);
    void DeviceOfflineAlarm(const std::function<void()>& callback);
    void RecoverDeviceOfflineAlarm(const std::function<void()>& callback);
    void resolveAlarm(const AlarmParam& param, const AlarmThreshold* threshold, const std::function<void()>& callback);

    // ---- pushes ----
    Result<void> PushDataTask(DataSource source);
    void StopPush() override;
    void PushDataChange(const DataMap& changed);
    void ResolveTimeAndContinuePush(const std::function<void(const std::string&)>& setTime, const DataSource& source);
    void PushData(const DataMap& data);
    void PushToMq(const std::string& deviceCode, const std::string& modelCode, const std::string& body);
    // A data source that calls this device's GetDataMap while the device lives.
    DataSource SelfDataSource();
    // The local time text of __TIME__ for the given instant.
    static std::string TimeText(SystemClock::time_point t);

protected:
    // For a driver's destructor: stops the periodic push and waits for a push under way, so
    // the task never calls the driver's half-destroyed part (its data source).
    void StopPushAndWait();
    std::string contentText(const AlarmParam& param, const std::string& tmpl) const;
    bool needRunRefreshConfig();
    bool needNextRunRefreshConfig();

private:
    struct Deferred {  // work left for after the alarm locks are released
        bool callback = false;
        std::optional<Alarm> send;
    };
    struct PushTask;  // a periodic push on the shared I/O service's timers (data_push.cpp)

    bool needAlarm(const AlarmParam& param, std::int64_t duration, std::int64_t durationCycle, Deferred& out);
    Alarm createAlarm(const AlarmParam& param, const std::string& content) const;
    void resolveAlarmLocked(const AlarmParam& param, const AlarmThreshold* threshold, Deferred& out);
    void resolveValueChangeAlarm(const base::Point& point, const std::string& value);
    void evaluatePoint(const PointData& pd, const std::vector<AlarmThreshold>& list,
                       std::vector<std::pair<AlarmParam, const AlarmThreshold*>>& entries) const;
    void publish(std::shared_ptr<const DeviceConfig> next);
    const EngineStores& stores() const;
    SystemClock::time_point now() const;

    mutable std::mutex configMu_;
    std::shared_ptr<const DeviceConfig> config_;  // guarded by configMu_

    mutable std::shared_mutex thresholdMutex;
    std::shared_ptr<const ThresholdMap> thresholdMap_;  // guarded by thresholdMutex

    std::mutex alarmMutex;  // serialises alarm evaluation; taken before alarmRecordMutex
    mutable std::mutex alarmRecordMutex;
    std::unordered_map<std::string, AlarmRecord> alarmRecordMap_;  // guarded by alarmRecordMutex
    std::unordered_map<std::string, ValueRecord> valueRecordMap_;  // guarded by alarmMutex

    mutable std::mutex refreshConfigMutex;
    int refreshConfigCount_ = 0;  // guarded by refreshConfigMutex

    std::mutex pushTaskMu_;
    bool pushTaskFlag_ = false;              // guarded by pushTaskMu_
    std::shared_ptr<PushTask> cancelPush_;  // guarded by pushTaskMu_: the running task
    std::shared_ptr<PushTask> lastPush_;    // guarded by pushTaskMu_: the latest task, for StopPushAndWait

    std::mutex continueMu_;
    std::optional<std::unordered_map<std::string, std::int64_t>> continuePushCountMap_;  // guarded by continueMu_

    std::int64_t offlineDurationCycle_ = 0;  // only the thread that settles the device's state

    std::shared_ptr<const EngineStores> stores_;           // set before the device runs
    std::function<SystemClock::time_point()> now_;         // set before the device runs
    std::chrono::milliseconds refreshPoll_{1000};
};

// Holds CollectDataFlag for one collection; clears it on every way out.
class CollectGuard {
public:
    explicit CollectGuard(BaseDevice& d) : d_(d), held_(d.TryBeginCollect()) {}
    ~CollectGuard() {
        if (held_) d_.EndCollect();
    }
    CollectGuard(const CollectGuard&) = delete;
    CollectGuard& operator=(const CollectGuard&) = delete;
    bool Held() const { return held_; }

private:
    BaseDevice& d_;
    bool held_;
};

}  // namespace ranvex::protocol::base
