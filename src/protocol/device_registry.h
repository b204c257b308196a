#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/cmap/sharded_map.h"
#include "protocol/protocol_device.h"

namespace ranvex::protocol {

using DeviceMap = platform::cmap::ShardedMap<std::shared_ptr<ProtocolDevice>>;

// Device code to the running device, for all instances. A reader that found a device
// keeps it alive for as long as it holds the pointer.
DeviceMap& DeviceRegistry();

// Enters device under code, replacing an entry of the same code.
void RegisterDevice(const std::string& code, std::shared_ptr<ProtocolDevice> device);
// Removes the entry of code only when it is this very device, so an instance that
// ends late cannot take out the device a newer instance entered under the same code.
bool UnregisterDevice(std::string_view code, const ProtocolDevice* device);
std::shared_ptr<ProtocolDevice> FindDevice(std::string_view code);

}  // namespace ranvex::protocol
