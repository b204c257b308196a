#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/modbus/failure.h"
#include "platform/cmap/sharded_map.h"
#include "protocol/base/base_device.h"
#include "protocol/modbus/modbus_handler.h"
#include "protocol/modbus/wait_group.h"

namespace ranvex::protocol::modbus {

// One read request: the points it covers (ascending Start) and the span it asks for.
struct ReadFunctionGroup {
    std::vector<std::shared_ptr<const models::config::Point>> Points;
    bool ReadSeparately = false;
    int64_t Start = 0;
    int64_t Length = 0;
};

// Read function code ("01".."04") to its groups in request order.
using ReadFunctionMap = std::map<std::string, std::vector<ReadFunctionGroup>>;

// The read groups of a device's points, logging the points that are not read. Empty
// when no point is readable (after logging that too).
ReadFunctionMap BuildReadFunctionMap(const std::string& deviceCode,
                                     const std::shared_ptr<const std::vector<models::config::Point>>& points);

// What a failed request means for the link.
struct FailureEffect {
    bool lateAnswer = false;  // an answer to an earlier request: logged as such
    bool reopen = false;      // close the link now and reopen it before the next device
};
FailureEffect ClassifyFailure(const internal::modbus::Failure& failure);

class ModbusDevice : public base::BaseDevice {
public:
    ModbusDevice(std::string piCode, models::config::Device device, std::int64_t period,
                 std::vector<models::config::Point> points);
    ~ModbusDevice() override;

    // ProtocolDevice
    void FinishCollectOper() override;
    std::optional<std::string> GetData(const std::string& code) override;
    Result<DataMap> GetDataMap() override;
    Result<void> Init() override;
    Result<void> Push() override;
    Result<void> Run() override;
    void SetDeviceState(bool offline) override;
    void Stop() override;

    // One poll of all read groups. wait carries one count for this call, released on
    // every way out; drainWrites runs the queued writes before each function code.
    // Returns true when the link must be reopened before the next device.
    bool CollectData(ModbusHandler& handler, WaitGroup& wait, const std::function<void()>& drainWrites);
    // Whether this poll is skipped: offline and not yet due for a retry.
    bool NeedSkip();
    // Counts one failed poll; past the allowed count the device goes offline.
    void ResolveOffline();
    // Decodes one answered group into the data map, pushes the changes, evaluates alarms.
    void resolveData(const std::vector<std::uint8_t>& answer, const ReadFunctionGroup& group);

    // The current read groups (shared, immutable).
    std::shared_ptr<const ReadFunctionMap> ReadFunctions() const;

private:
    using ValueMap = platform::cmap::ShardedMap<std::string>;

    bool collect(ModbusHandler& handler, const std::function<void()>& drainWrites);
    std::shared_ptr<ValueMap> values() const {
        std::lock_guard lock(dataMapMu_);
        return dataMap_;
    }
    void setTime(const std::string& text) { values()->Set("__TIME__", text); }

    mutable std::mutex dataMapMu_;
    std::shared_ptr<ValueMap> dataMap_;  // guarded by dataMapMu_; replaced whole by Init
    mutable std::mutex groupsMu_;
    std::shared_ptr<const ReadFunctionMap> readFunctionMap_;  // guarded by groupsMu_
    std::atomic<bool> runFlag_{false};
    std::atomic<std::int64_t> readIntervalMs_{0};
    std::atomic<std::int64_t> offlineSkipPeriod_{0};
};

}  // namespace ranvex::protocol::modbus
