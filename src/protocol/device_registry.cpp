/*
 * Holds the process-wide map from device code to running device, created on first use, and the
 * functions that enter, remove and look up its entries.
 */
#include "protocol/device_registry.h"

namespace ranvex::protocol {

DeviceMap& DeviceRegistry() {
    static DeviceMap registry;
    return registry;
}

void RegisterDevice(const std::string& code, std::shared_ptr<ProtocolDevice> device) {
    DeviceRegistry().Set(code, std::move(device));
}

bool UnregisterDevice(std::string_view code, const ProtocolDevice* device) {
    return DeviceRegistry().RemoveIf(code, [device](const std::shared_ptr<ProtocolDevice>& p) {
        return p.get() == device;
    });
}

std::shared_ptr<ProtocolDevice> FindDevice(std::string_view code) {
    // An unknown code gives a null pointer, which callers have to test for.
    return DeviceRegistry().Get(code).value_or(nullptr);
}

}  // namespace ranvex::protocol
