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
