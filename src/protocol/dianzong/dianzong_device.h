#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/dianzong/protocol_data_unit.h"
#include "platform/cmap/sharded_map.h"
#include "protocol/base/base_device.h"
#include "protocol/dianzong/read_group.h"
#include "protocol/dianzong/wait_group.h"

namespace ranvex::protocol::dianzong {

// Carries one request on the line: the instance's master, or a stand-in.
using RequestFn =
    std::function<internal::dianzong::Outcome<internal::dianzong::ProtocolDataUnit>(const internal::dianzong::ProtocolDataUnit&)>;

// One piece of power equipment at one address on the instance's serial line.
class DianzongDevice : public base::BaseDevice {
public:
    DianzongDevice(std::string piCode, models::config::Device device, std::int64_t period,
                   std::vector<models::config::Point> points);
    ~DianzongDevice() override;

    // ProtocolDevice
    void FinishCollectOper() override;
    std::optional<std::string> GetData(const std::string& code) override;
    Result<DataMap> GetDataMap() override;
    Result<void> Init() override;
    Result<void> Push() override;
    Result<void> Run() override { return {}; }
    void SetDeviceState(bool offline) override;
    void Stop() override {}

    // One cycle of the device: every read group requested in turn, beforeRequest run
    // before each. wait carries one count for this call, released on every way out.
    // True when every request failed (also when there was none to make).
    bool CollectData(const RequestFn& send, WaitGroup& wait, const std::function<void()>& beforeRequest);
    // Decodes one answer's INFO into the group's points; pushes changes, evaluates alarms.
    void resolveData(const std::string& info, const std::vector<std::shared_ptr<const base::Point>>& points);
    // Counts one failed cycle; past the allowed count the device goes offline.
    void ResolveOffline();
    // Whether this cycle passes the device over: offline and not due for a retry.
    bool NeedSkip();

    std::shared_ptr<const ReadGroupMap> ReadGroups() const;

private:
    using ValueMap = platform::cmap::ShardedMap<std::string>;

    bool collect(const RequestFn& send, const std::function<void()>& beforeRequest);
    std::shared_ptr<ValueMap> values() const {
        std::lock_guard lock(dataMapMu_);
        return dataMap_;
    }

    mutable std::mutex dataMapMu_;
    std::shared_ptr<ValueMap> dataMap_;  // guarded by dataMapMu_; replaced whole by Init
    mutable std::mutex groupsMu_;
    std::shared_ptr<const ReadGroupMap> readGroupMap_;  // guarded by groupsMu_
    std::atomic<std::int64_t> readIntervalMs_{0};
    std::atomic<std::int64_t> offlineSkipPeriod_{0};
};

}  // namespace ranvex::protocol::dianzong
