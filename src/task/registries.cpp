#include "task/registries.h"

namespace ranvex::task {

InstanceRegistry& ModbusInstances() {
    static InstanceRegistry r;
    return r;
}
InstanceRegistry& Iec104Instances() {
    static InstanceRegistry r;
    return r;
}
InstanceRegistry& DianzongInstances() {
    static InstanceRegistry r;
    return r;
}
InstanceRegistry& SnmpInstances() {
    static InstanceRegistry r;
    return r;
}
InstanceRegistry& BacnetInstances() {
    static InstanceRegistry r;
    return r;
}

InstanceRegistry* RegistryOf(std::string_view word) {
    if (word == "modbus") return &ModbusInstances();
    if (word == "iec104") return &Iec104Instances();
    if (word == "dianzong") return &DianzongInstances();
    if (word == "snmp") return &SnmpInstances();
    if (word == "bacnet") return &BacnetInstances();
    return nullptr;
}

std::shared_ptr<RunningInstance> FindRunning(std::string_view code) {
    for (auto word : kProtocolWords) {
        if (auto found = RegistryOf(word)->Get(code)) return *found;
    }
    return nullptr;
}

bool AllRegistriesEmpty() {
    for (auto word : kProtocolWords) {
        if (RegistryOf(word)->Count() != 0) return false;
    }
    return true;
}

}  // namespace ranvex::task
