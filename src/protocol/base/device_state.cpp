/*
 * Keeps a device's current values and its online state. Readers and writers take the value map
 * through Values(), while Init swaps in an empty one before the driver starts. ResolveOffline and
 * SettleOnline end in SetDeviceState, directly or as a callback given to the alarm code, and it
 * writes the map, then pushes what changed.
 */
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "protocol/base/base_device.h"

namespace ranvex::protocol::base {

// The lock covers only the pointer copy; a caller's map stays alive even if Init replaces it
// meanwhile.
std::shared_ptr<BaseDevice::ValueMap> BaseDevice::Values() const {
    std::lock_guard lock(dataMapMu_);
    return dataMap_;
}

std::optional<std::string> BaseDevice::GetData(const std::string& code) { return Values()->Get(code); }

Result<DataMap> BaseDevice::GetDataMap() {
    DataMap out;
    for (auto& [k, v] : Values()->Items()) out.emplace(std::move(k), std::move(v));
    return out;
}

Result<void> BaseDevice::Init() {
    {
        auto fresh = std::make_shared<ValueMap>();
        std::lock_guard lock(dataMapMu_);
        dataMap_ = std::move(fresh);
    }
    auto row = DeviceRow();
    cycle_.SetReadInterval(row->ReadInterval);
    online_.SetRetryPeriod(row->OfflineRetryPeriod);
    return InitDriver();
}

Result<void> BaseDevice::Push() { return PushDataTask(SelfDataSource()); }

void BaseDevice::FinishCollectOper() {
    ResolveTimeAndContinuePush([this](const std::string& t) { setTime(t); }, [this] { return GetDataMap(); });
}

// A repeated state pushes nothing: after Init the old state is "", so going offline pushes "0",
// and a second offline call leaves `changes` empty.
void BaseDevice::SetDeviceState(bool offline) {
    auto map = Values();
    const std::string old = map->Get("__STATE__").value_or("");
    DataMap changes;
    if (offline) {
        map->Set("__STATE__", "0");
        const bool changed = old != "0";
        if (changed) changes["__STATE__"] = "0";
        for (const base::Point& p : *Points()) {
            if (p.OfflineValue.empty() || !TakesOfflineValue(p)) continue;
            // Written on every offline call, though pushed only on the transition.
            map->Set(p.Code, p.OfflineValue);
            if (changed) changes[p.Code] = p.OfflineValue;
        }
    } else {
        map->Set("__STATE__", "1");
        if (old != "1") changes["__STATE__"] = "1";
        ResetOfflineDurationCycle();
    }
    PushDataChange(changes);
}

bool BaseDevice::NeedSkip() {
    // A state not yet set reads as "", which doesn't count as offline.
    return online_.NeedSkip(Values()->Get("__STATE__").value_or("") == "0", DeviceRow()->OfflineRetryPeriod);
}

void BaseDevice::ResolveOffline() {
    if (!IsOffline()) return;
    if (DeviceRow()->OfflineAlarmFlag) {
        DeviceOfflineAlarm([this] { SetDeviceState(true); });
    } else {
        SetDeviceState(true);
    }
}

void BaseDevice::SettleOnline() {
    if (DeviceRow()->OfflineAlarmFlag) {
        RecoverDeviceOfflineAlarm([this] { SetDeviceState(false); });
    } else {
        SetDeviceState(false);
    }
}

}  // namespace ranvex::protocol::base
