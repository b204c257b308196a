#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/dianzong/protocol_data_unit.h"
#include "protocol/base/base_device.h"
#include "protocol/base/wait_group.h"
#include "protocol/dianzong/read_group.h"

namespace ranvex::protocol::dianzong {

// Carries one request on the line: the instance's master, or a stand-in.
using RequestFn = std::function<internal::dianzong::Outcome<internal::dianzong::ProtocolDataUnit>(
    const internal::dianzong::ProtocolDataUnit&)>;

// One piece of power equipment at one address on the instance's serial line.
class DianzongDevice : public base::BaseDevice {
public:
    DianzongDevice(std::string piCode, models::config::Device device, std::int64_t period,
                   std::vector<models::config::Point> points)
        : BaseDevice(std::move(piCode), std::move(device), period, std::move(points)) {}
    ~DianzongDevice() override { StopPushAndWait(); }

    // One cycle of the device: every read group requested in turn, beforeRequest run
    // before each. wait carries one count for this call, released on every way out.
    // True when every request failed (also when there was none to make).
    bool CollectData(const RequestFn& send, base::WaitGroup& wait, const std::function<void()>& beforeRequest);
    // Decodes one answer's INFO into the group's points; pushes changes, evaluates alarms.
    void resolveData(const std::string& info, const std::vector<std::shared_ptr<const base::Point>>& points);

    std::shared_ptr<const ReadGroupMap> ReadGroups() const;

protected:
    // The read groups of the current points; none when there is no read point.
    Result<void> InitDriver() override;

private:
    mutable std::mutex groupsMu_;
    std::shared_ptr<const ReadGroupMap> readGroupMap_ = std::make_shared<const ReadGroupMap>();  // guarded by groupsMu_
};

}  // namespace ranvex::protocol::dianzong
