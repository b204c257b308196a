#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/iecp5/asdu/params.h"
#include "protocol/base/base_device.h"
#include "protocol/iec104/value_text.h"

namespace ranvex::protocol::iec104 {

// The values the instance decoded from one data unit, one per object address; the instance
// keeps them in a buffer of its own.
using ObjectValues = std::pmr::vector<std::pair<std::uint32_t, Value>>;

// One device behind an IEC 104 outstation: points addressed by common address
// (a point's Length, or the device's SlaveId when that is 0) and object address
// (Start). It does not poll: the instance hands it the values of every data unit
// sent to one of its common addresses and switches its online state.
class IEC104Device : public base::BaseDevice {
public:
    using BaseDevice::BaseDevice;
    ~IEC104Device() override { StopPushAndWait(); }

    // The field sizes of the link: Init refuses the addresses its encoder would not
    // take. Set by the instance before Init.
    void SetLinkParams(const internal::iecp5::asdu::Params& params) {
        std::lock_guard lock(indexMu_);
        linkParams_ = params;
    }

    // The values of one data unit at a common address: value texts, formulas,
    // the data map, change pushes, alarms and the cycle end.
    void resolveData(int commonAddr, const ObjectValues& values);
    // The common addresses of the point index, in no particular order.
    std::vector<int> getCommonAddrs() const;

protected:
    Result<void> InitDriver() override;

private:
    // Common address to object address to point; the points are the rows it holds.
    struct PointIndex {
        base::SharedPointRows Rows;
        std::map<int, std::unordered_map<std::uint32_t, const base::Point*>> ByAddress;
    };

    std::shared_ptr<const PointIndex> index() const {
        std::lock_guard lock(indexMu_);
        return configMap_;
    }

    mutable std::mutex indexMu_;
    std::shared_ptr<const PointIndex> configMap_ = std::make_shared<const PointIndex>();  // guarded by indexMu_
    internal::iecp5::asdu::Params linkParams_ = internal::iecp5::asdu::WideParams;  // guarded by indexMu_
};

}  // namespace ranvex::protocol::iec104
