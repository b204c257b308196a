#pragma once

#include "task/driver.h"

namespace ranvex::task::modbus {

// The factory of the "modbus" word: ModbusInstance with ModbusDevice objects.
DriverFactory ModbusDriver();
// Enters it in the task manager's driver table.
void RegisterModbusDriver();

}  // namespace ranvex::task::modbus
