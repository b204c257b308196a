#include "task/instance_fields.h"

namespace ranvex::task {

using models::config::ProtocolInstance;

Iec104Fields Iec104FieldsOf(const ProtocolInstance& r) {
    Iec104Fields f;
    f.Ip = r.Ip;
    f.Port = r.Port;
    f.CauseSize = r.BaudRate;
    f.CommonAddrSize = r.DataBits;
    f.InfoObjAddrSize = r.StopBits;
    f.SendUnAckLimitK = r.SendUnAckLimitK;
    f.SendUnAckTimeout1 = r.SendUnAckTimeout1;
    f.RecvUnAckTimeout2 = r.RecvUnAckTimeout2;
    f.IdleTimeout3 = r.IdleTimeout3;
    f.RecvUnAckLimitW = r.RecvUnAckLimitW;
    f.ReconnectInterval = r.Retries;
    return f;
}

SnmpFields SnmpFieldsOf(const ProtocolInstance& r) {
    SnmpFields f;
    f.Ip = r.Ip;
    f.Port = r.Port;
    f.Transport = r.Transport;
    f.ReadCommunity = r.ReadCommunity;
    f.AuthProtocol = r.AuthProtocol;
    f.AuthPassword = r.AuthPassword;
    f.PrivPassword = r.PrivPassword;
    f.Retries = r.Retries;
    f.PrivacyProtocol = r.ModType;
    f.Version = r.BaudRate;
    f.SecurityLevel = r.DataBits;
    f.ContextName = r.Parity;
    return f;
}

BacnetFields BacnetFieldsOf(const ProtocolInstance& r) {
    BacnetFields f;
    f.Ip = r.Ip;
    f.Port = r.Port;
    f.BacnetDeviceId = r.BacnetDeviceId;
    f.Retries = r.Retries;
    f.InterfaceName = r.Transport;
    return f;
}

}  // namespace ranvex::task
