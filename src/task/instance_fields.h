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

struct Iec104Fields {
    std::string Ip, Port;
    std::int64_t CauseSize = 0;        // BaudRate
    std::int64_t CommonAddrSize = 0;   // DataBits
    std::int64_t InfoObjAddrSize = 0;  // StopBits
    std::int64_t SendUnAckLimitK = 0, SendUnAckTimeout1 = 0, RecvUnAckTimeout2 = 0, IdleTimeout3 = 0,
                 RecvUnAckLimitW = 0;
    std::int64_t ReconnectInterval = 0;  // Retries, milliseconds
};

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

Iec104Fields Iec104FieldsOf(const models::config::ProtocolInstance& row);
SnmpFields SnmpFieldsOf(const models::config::ProtocolInstance& row);
BacnetFields BacnetFieldsOf(const models::config::ProtocolInstance& row);

using protocol::RunPeriod;

}  // namespace ranvex::task
