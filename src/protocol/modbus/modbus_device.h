#pragma once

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
#include "protocol/base/base_device.h"
#include "protocol/modbus/deferred_work.h"
#include "protocol/modbus/modbus_handler.h"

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

using base::WaitGroup;

// A Modbus device: its read plan (groups by function code) and the decoding of answers;
// the data map, online state, offline counting and pushes are the base's.
class ModbusDevice : public base::BaseDevice {
public:
    ModbusDevice(std::string piCode, models::config::Device device, std::int64_t period,
                 std::vector<models::config::Point> points);
    ~ModbusDevice() override;

    // One poll of all read groups. wait carries one count for this call, released on
    // every way out, once the answers are decoded and the device settled (that may be
    // after the return, on a decoding thread); drainWrites runs the queued writes before
    // each function code.
    // With `deferred`, the decoding and the settling are left to it, for the loop to run or
    // hand off while it waits for its next answers.
    // Returns true when the link must be reopened before the next device.
    bool CollectData(ModbusHandler& handler, WaitGroup& wait, const std::function<void()>& drainWrites,
                     DeferredWork* deferred = nullptr);
    // Decodes one answered group into the data map, pushes the changes, evaluates alarms.
    void resolveData(const std::vector<std::uint8_t>& answer, const ReadFunctionGroup& group);

    // The current read groups (shared, immutable).
    std::shared_ptr<const ReadFunctionMap> ReadFunctions() const;

protected:
    Result<void> InitDriver() override;
    // Only the points read by a read function take their offline value.
    bool TakesOfflineValue(const models::config::Point& point) const override;

private:
    base::CollectEnd collect(base::Collection& cycle, ModbusHandler& handler, const std::function<void()>& drainWrites,
                             bool& reopen);

    mutable std::mutex groupsMu_;
    std::shared_ptr<const ReadFunctionMap> readFunctionMap_;  // guarded by groupsMu_
};

}  // namespace ranvex::protocol::modbus
