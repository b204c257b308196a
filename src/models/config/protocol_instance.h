#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "global/gva_model.h"
#include "platform/orm/schema.h"

namespace ranvex::models::config {

// One channel of one field protocol, with its link settings. Several fields carry a
// protocol-specific meaning; kSnmpColumns and kIec104Columns (protocol_word.h) say which.
struct ProtocolInstance : global::GVA_MODEL {
    std::string Name;
    std::string Code;  // unique; written on insert only
    std::string Description;
    std::string Protocol;  // "modbus", "iec104", "bacnet", "snmp", "dianzong"
    std::string Ip;
    std::string Port;
    std::string Transport;
    std::string ReadCommunity;
    std::string AuthProtocol;
    std::string AuthPassword;
    std::string PrivPassword;
    std::string ModType;
    int64_t BaudRate = 0;
    int64_t DataBits = 0;
    int64_t StopBits = 0;
    std::string Parity;
    int64_t BacnetDeviceId = 0;
    int64_t Timeout = 0;
    int64_t Retries = 0;
    int64_t SendUnAckLimitK = 0;
    int64_t SendUnAckTimeout1 = 0;
    int64_t RecvUnAckTimeout2 = 0;
    int64_t IdleTimeout3 = 0;
    int64_t RecvUnAckLimitW = 0;
    int64_t Period = 0;  // milliseconds
    int64_t State = 0;   // 1 enabled

    static constexpr std::string_view TableName() { return "protocol_instance"; }
    static const platform::orm::Table<ProtocolInstance>& Schema();
};

}  // namespace ranvex::models::config
