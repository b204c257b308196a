#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "models/config/protocol_instance.h"
#include "protocol/protocol_table.h"

namespace ranvex::task {

// The fields the instances of the drivers still to be built take from their stored row.
// Several stored columns carry a protocol-specific meaning; the records below name them as
// the drivers do. Each record moves into its driver (the fill function of its factory,
// protocol/base/driver.h) when that driver is wired.

struct SnmpFields {
    std::string Ip, Port, Transport, ReadCommunity, AuthProtocol, AuthPassword, PrivPassword;
    std::int64_t Retries = 0;
    std::string PrivacyProtocol;      // ModType
    std::int64_t Version = 0;         // BaudRate
    std::int64_t SecurityLevel = 0;   // DataBits
    std::string ContextName;          // Parity
};

struct BacnetFields {
    std::string Ip, Port;
    std::int64_t BacnetDeviceId = 0, Retries = 0;
    std::string InterfaceName;  // Transport
};

SnmpFields SnmpFieldsOf(const models::config::ProtocolInstance& row);
BacnetFields BacnetFieldsOf(const models::config::ProtocolInstance& row);

using protocol::RunPeriod;

}  // namespace ranvex::task
