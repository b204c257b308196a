#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/cmap/sharded_map.h"
#include "platform/error/error.h"
#include "platform/stop/stop_signal.h"
#include "protocol/base/collection.h"
#include "protocol/base/device_alarms.h"
#include "protocol/base/device_push.h"
#include "protocol/base/engine_hooks.h"
#include "protocol/base/online_state.h"
#include "protocol/base/point_rows.h"
#include "protocol/base/wait_group.h"
#include "protocol/protocol_device.h"

namespace ranvex::protocol::base {

// The stored row and the points of a running device, published as one immutable whole.
// The rows are shared with the other devices of the model (SharePointRows).
struct DeviceConfig {
    base::Device Device;
    SharedPointRows Points;
};

// Embedded first in every driver's device: everything about a running device that does
// not depend on its protocol: the data map with "__STATE__" and "__TIME__", the online
// state, offline counting and skipping, the cycle end, the pushes, alarms and the
// configuration refresh. The collection cycle (CollectionCycle), the offline counting
// (OnlineState), the pushes (DevicePush) and the alarms (DeviceAlarms) are parts it holds;
// its operations of those forward to them. A driver supplies its read plan (InitDriver)
// and its decoding; hooks cover the steps the drivers word differently.
class BaseDevice : public ProtocolDevice, public std::enable_shared_from_this<BaseDevice> {
public:
    using SystemClock = std::chrono::system_clock;
    using ValueMap = platform::cmap::ShardedMap<std::string>;

    BaseDevice(std::string piCode, base::Device device, std::int64_t period,
               std::vector<base::Point> points);
    ~BaseDevice() override;

    const std::string PiCode;
    const std::int64_t Period;

    // The current row and points; a reader keeps the snapshot it took for as long as it
    // needs it, and never sees a mixture of an old and a new configuration.
    std::shared_ptr<const DeviceConfig> Config() const;
    std::shared_ptr<const base::Device> DeviceRow() const;
    SharedPointRows Points() const;

    // Test seams: the stores and the clock.
    void SetStores(std::shared_ptr<const EngineStores> stores);
    void SetClock(std::function<SystemClock::time_point()> now);
    const EngineStores& Stores() const { return *stores_; }
    SystemClock::time_point Now() const { return now_(); }

    // ---- ProtocolDevice: the steps every driver shares ----
    void FinishCollectOper() override;
    std::optional<std::string> GetData(const std::string& code) override;
    Result<DataMap> GetDataMap() override;
    // A new, empty data map, the read interval and offline retry count from the row,
    // then InitDriver.
    Result<void> Init() override;
    Result<void> Push() override;
    // Offline: "__STATE__" "0" and the points TakesOfflineValue admits get their
    // OfflineValue; online: "__STATE__" "1" and the offline count reset. The entries
    // that changed go to PushDataChange.
    void SetDeviceState(bool offline) override;

    // ---- data map ----
    std::shared_ptr<ValueMap> Values() const;
    void SetValue(const std::string& code, const std::string& value) { Values()->Set(code, value); }

    // ---- polling ----
    // Whether this cycle passes over the device: offline and not yet due for a retry.
    bool NeedSkip();
    // Counts one failed cycle; past the allowed count the device goes offline (with
    // the offline alarm where it is on).
    void ResolveOffline();
    // A cycle with an answer: online again (recovering the offline alarm where it is on).
    void SettleOnline();
    std::chrono::milliseconds ReadInterval() const { return cycle_.ReadInterval(); }
    // Pauses the read interval when it is above 0; a stop of the device's instance cuts it.
    void PauseReadInterval() const { cycle_.PauseReadInterval(); }
    // The stop of the instance that runs the device; a collection ends between two requests
    // once it has fired (CollectEnd::Abandon).
    void WatchStop(std::shared_ptr<const platform::stop::StopSignal> stop) { cycle_.WatchStop(std::move(stop)); }
    bool StopRequested() const { return cycle_.StopRequested(); }
    // One collection of a polling device: the handshake with the refresh (a disabled
    // device or a pending refresh is not collected: false), then `requests` (the driver's
    // request step, reporting each request on the Collection), the wait for every decoding
    // task, the settling the step asked for and the cycle-end push. On every way out
    // CollectDataFlag is cleared and cycleWait (when given) is marked done once; a failure
    // that escapes is logged as "读取设备数据发生异常" with its text.
    CollectOutcome CollectCycle(WaitGroup* cycleWait, const std::function<CollectEnd(Collection&)>& requests) {
        return cycle_.Run(cycleWait, requests);
    }
    // Runs one decoding; a failure that escapes is logged as the device's decoding failure.
    void DecodeGuarded(const std::function<void()>& decode) { cycle_.DecodeGuarded(decode); }
    // Takes the collection flag of an enabled device; logs the skip while a refresh holds it.
    bool BeginCycle() { return cycle_.Begin(); }
    // The settling and cycle-end push once a collection's requests are made and decoded.
    void SettleCollection(CollectEnd end, const Collection& collection, CollectOutcome& out) {
        cycle_.Settle(end, collection, out);
    }

    // ---- thresholds, alarm records, refresh ----
    void SetThresholds(ThresholdMap thresholds) { alarms_.SetThresholds(std::move(thresholds)); }
    void SetVcThresholds(const VcThresholdMap& vc);
    std::shared_ptr<const ThresholdMap> Thresholds() const { return alarms_.Thresholds(); }
    Result<void> InitDeviceThresholds(const std::string& modelCode, const std::string& deviceCode);
    Result<void> InitAlarmRecord() { return alarms_.InitAlarmRecord(); }
    void ClearAlarmRecord(const std::string& key, const std::string& level) override {
        alarms_.ClearAlarmRecord(key, level);
    }
    std::optional<AlarmRecord> GetAlarmRecord(const std::string& key) const { return alarms_.GetAlarmRecord(key); }
    // Reloads the row, points and thresholds: the before action, the store reads, then the
    // new configuration and the after action. It never waits for a collection under way: one
    // that runs takes the configuration when it ends (EndCollect), and no further collection
    // starts before. Requests during a refresh cause exactly one more.
    void UpdateConfig(std::function<void()> beforeRefresh, std::function<void()> afterRefresh) override;
    int RefreshConfigCount() const;

    // Collection handshake: true (and CollectDataFlag set) when the device is enabled and
    // no refresh is admitted, as one step under the refresh lock. EndCollect clears it and
    // then, on the collection's thread, applies a refresh that waited for this end.
    bool TryBeginCollect();
    void EndCollect();
    std::atomic<bool> CollectDataFlag{false};  // written under refreshConfigMutex

    bool IsOffline() { return online_.IsOffline(DeviceRow()->OfflineDurationCycle); }
    void ResetOfflineDurationCycle() { online_.ResetOfflineDurationCycle(); }

    // ---- alarms ----
    void AnalysisAlarm(const std::vector<PointData>& points) { alarms_.AnalysisAlarm(points); }
    void DeviceOfflineAlarm(const std::function<void()>& callback) { alarms_.DeviceOfflineAlarm(callback); }
    void RecoverDeviceOfflineAlarm(const std::function<void()>& callback) {
        alarms_.RecoverDeviceOfflineAlarm(callback);
    }
    void resolveAlarm(const AlarmParam& param, const AlarmThreshold* threshold, const std::function<void()>& callback) {
        alarms_.resolveAlarm(param, threshold, callback);
    }

    // ---- pushes ----
    Result<void> PushDataTask(DataSource source) { return push_.PushDataTask(std::move(source)); }
    void StopPush() override { push_.StopPush(); }
    void PushDataChange(const DataMap& changed) { push_.PushDataChange(changed); }
    void ResolveTimeAndContinuePush(const std::function<void(const std::string&)>& setTime, const DataSource& source) {
        push_.ResolveTimeAndContinuePush(setTime, source);
    }
    void PushData(const DataMap& data) { push_.PushData(data); }
    // The list forms: the same pushes, the list ordered in place.
    void PushChangeList(ChangeList& changed) { push_.PushChangeList(changed); }
    void PushList(ChangeList& data) { push_.PushList(data); }
    // A data source that calls this device's GetDataMap while the device lives.
    DataSource SelfDataSource();
    // The local time text of __TIME__ for the given instant.
    static std::string TimeText(SystemClock::time_point t);

protected:
    // The driver's part of Init: its read plan from the current row and points.
    virtual Result<void> InitDriver() { return {}; }
    // Whether a point takes its OfflineValue when the device goes offline (all do unless
    // the driver narrows it).
    virtual bool TakesOfflineValue(const base::Point& point) const {
        (void)point;
        return true;
    }
    void setTime(const std::string& text) { SetValue("__TIME__", text); }

    // For a driver's destructor: stops the periodic push and waits for a push under way, so
    // the task never calls the driver's half-destroyed part (its data source).
    void StopPushAndWait() { push_.StopPushAndWait(); }
    std::string contentText(const AlarmParam& param, const std::string& tmpl) const {
        return alarms_.contentText(param, tmpl);
    }
    bool needRunRefreshConfig();
    bool needNextRunRefreshConfig();

private:
    // What one refresh run read, ready to be put in place with its actions.
    struct StagedRefresh {
        std::shared_ptr<const DeviceConfig> config;
        ThresholdMap thresholds;
        std::function<void()> before;
        std::function<void()> after;
    };

    void publish(std::shared_ptr<const DeviceConfig> next);
    // Refresh runs while they are asked for; returns early when one waits for the collection
    // under way, whose end goes on with it.
    void refreshRuns(std::function<void()> before, std::function<void()> after);
    // Steps before the exclusion: the start line, the before action, the reads. Empty after a
    // logged failure or for a device disabled in the store.
    std::optional<StagedRefresh> readRefresh(const std::function<void()>& before);
    void applyRefresh(StagedRefresh& staged);

    mutable std::mutex configMu_;
    std::shared_ptr<const DeviceConfig> config_;  // guarded by configMu_

    DeviceAlarms alarms_{*this};

    mutable std::mutex refreshConfigMutex;
    int refreshConfigCount_ = 0;  // guarded by refreshConfigMutex
    std::optional<StagedRefresh> staged_;  // guarded by refreshConfigMutex: waits for EndCollect

    DevicePush push_{*this};

    mutable std::mutex dataMapMu_;
    std::shared_ptr<ValueMap> dataMap_ = std::make_shared<ValueMap>();  // guarded by dataMapMu_; replaced by Init
    CollectionCycle cycle_{*this};
    OnlineState online_;

    std::shared_ptr<const EngineStores> stores_;           // set before the device runs
    std::function<SystemClock::time_point()> now_;         // set before the device runs
};

}  // namespace ranvex::protocol::base
