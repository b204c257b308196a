#pragma once

#include "task/driver.h"

namespace ranvex::task::dianzong {

// The factory of the "dianzong" word: DianzongInstance with DianzongDevice objects.
DriverFactory DianzongDriver();
// Enters it in the task manager's driver table.
void RegisterDianzongDriver();

}  // namespace ranvex::task::dianzong
