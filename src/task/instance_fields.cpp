#include "task/instance_fields.h"

namespace ranvex::task {

using models::config::ProtocolInstance;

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
