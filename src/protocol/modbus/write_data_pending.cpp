#include "protocol/modbus/modbus_instance.h"

namespace ranvex::protocol::modbus {

// Built while the request records are not yet available: no write is accepted.
std::string ModbusInstance::WriteData(const models::common::WriteDataParams&) {
    return "协议实例(code=" + Code + ")未在运行，无法写入数据\n";
}

}  // namespace ranvex::protocol::modbus
