/*
 * Gives tests a concrete device whose values live in a mutex-guarded map, with records of the
 * calls the base makes into it. Finishing a collection stores the resolved time in that map and
 * continues the push from it, so the base's own push path runs with no protocol underneath. Inline
 * builders supply ready rows, and DecodeValue feeds a value through a read batch.
 */
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "protocol/base/base_device.h"
#include "protocol/base/read_batch.h"

namespace ranvex::protocol::base::testing {

// A minimal driver device: a data map and counters, nothing protocol-specific.
class FakeDevice : public BaseDevice {
public:
    using BaseDevice::BaseDevice;
    using BaseDevice::needNextRunRefreshConfig;
    using BaseDevice::needRunRefreshConfig;

    // The wait belongs in this destructor: by the time the base's runs, mu and data are gone and
    // virtual calls no longer reach this class.
    ~FakeDevice() override { StopPushAndWait(); }

    void FinishCollectOper() override {
        // The callback locks mu through set, so this method must not hold it, as std::mutex is not
        // recursive.
        ResolveTimeAndContinuePush([this](const std::string& t) { set("__TIME__", t); }, SelfDataSource());
    }
    std::optional<std::string> GetData(const std::string& code) override {
        std::lock_guard lock(mu);
        auto it = data.find(code);
        if (it == data.end()) return std::nullopt;
        return it->second;
    }
    Result<DataMap> GetDataMap() override {
        std::lock_guard lock(mu);
        if (failSource) return Fail(ErrorKind::Read, "source failed");
        // A copy made under the lock, so the caller can read it while other threads keep setting
        // values.
        return data;
    }
    Result<void> Init() override {
        std::lock_guard lock(mu);
        // Initialising again also drops the stored "__STATE__" and "__TIME__".
        data.clear();
        ++inits;
        return {};
    }
    Result<void> Push() override { return PushDataTask(SelfDataSource()); }
    void SetDeviceState(bool offline) override {
        std::lock_guard lock(mu);
        data["__STATE__"] = offline ? "0" : "1";
        stateCalls.push_back(offline);
    }

    void set(const std::string& code, const std::string& value) {
        std::lock_guard lock(mu);
        data[code] = value;
    }

    std::mutex mu;
    DataMap data;                 // guarded by mu
    int inits = 0;                // guarded by mu
    bool failSource = false;      // guarded by mu
    std::vector<bool> stateCalls;  // guarded by mu
};

inline base::Device MakeDevice(std::string code = "dev1") {
    base::Device d;
    d.Code = std::move(code);
    d.Name = "Pump";
    d.ModelCode = "";
    d.Category = "cat";
    d.Type = "typ";
    d.LocationDetail = "room 3";
    d.LocationIds = "1,2";
    d.LocationName = "Hall";
    d.State = 1;
    return d;
}

inline base::Point MakePoint(std::string code, std::string name = "Temp") {
    base::Point p;
    p.Code = std::move(code);
    p.Name = std::move(name);
    p.UseAlarm = true;
    return p;
}

// A value of the device's point `code` decoded as a driver's decoding hands it on.
inline void DecodeValue(base::BaseDevice& device, const std::string& code, std::string value) {
    const auto rows = device.Points();
    for (const auto& p : *rows) {
        if (p.Code != code) continue;
        // A batch of one value for the first matching point; an unknown code does nothing.
        base::ReadBatch batch(device, 1);
        batch.Add(p, std::move(value));
        batch.Finish();
        return;
    }
}

}  // namespace ranvex::protocol::base::testing
