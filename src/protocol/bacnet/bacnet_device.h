#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/bacnet/btypes/btypes.h"
#include "protocol/base/base_device.h"

namespace ranvex::protocol::bacnet {

class BacnetClient;
namespace bac = internal::bacnet;

// The points of one ReadPropertyMultiple request: the request itself (its
// Objects, sent as they are) and the point of each object, in the same order.
struct ReadGroup : bac::btypes::MultiplePropertyData {
    std::vector<base::Point> Points;
};
using ReadGroups = std::vector<ReadGroup>;

// Largest APDU a group is sized for: the controller's maximum, never above 1476.
std::uint32_t GroupBudget(std::uint32_t maxApdu);
// Groups of consecutive points whose request and estimated answer both fit the
// budget of min(maxApdu, 1476) octets. maxApdu 0 puts every point in one group.
ReadGroups BuildReadGroups(const std::vector<base::Point>& points, std::uint32_t maxApdu);
// The object a point names: its type from the name table (0 when unknown),
// its instance, and the present value as the property.
bac::btypes::Object PointObject(const base::Point& point);

// One device collected through a BACnet instance: its points are objects of the
// instance's controller.
class BacnetDevice : public base::BaseDevice {
public:
    BacnetDevice(std::string piCode, base::Device row, std::int64_t period, std::vector<base::Point> points)
        : BaseDevice(std::move(piCode), std::move(row), period, std::move(points)) {}
    ~BacnetDevice() override { StopPushAndWait(); }

    // Rebuilds the read groups for the controller's maximum APDU length.
    void InitReadGroup(std::uint32_t maxApdu);
    std::shared_ptr<const ReadGroups> Groups() const { return groups_.load(); }
    // One collection; true when every group failed (or there is none).
    bool CollectData(BacnetClient& client, base::WaitGroup& wait);
    // Decoding of one answered group (public for the decoding tests).
    void resolveData(const std::vector<bac::btypes::Object>& objects, const std::vector<base::Point>& points);

protected:
    // Points whose instance number does not fit an object identifier are left
    // out here (and logged); a device with a known group limit regroups at once.
    Result<void> InitDriver() override;

private:
    std::atomic<std::shared_ptr<const ReadGroups>> groups_{std::make_shared<const ReadGroups>()};
    std::atomic<std::uint32_t> limit_{0};
    std::atomic<bool> grouped_{false};  // InitReadGroup ran at least once
};

}  // namespace ranvex::protocol::bacnet
