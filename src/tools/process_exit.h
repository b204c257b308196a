#pragma once

namespace ranvex::tools {

// Registers a function run by ExitProcess before the process ends (log flushes).
void AtProcessExit(void (*fn)());

// Flushes the registered logs and standard streams and ends the process at once.
// Static destructors do not run, so threads still running never see torn-down globals.
[[noreturn]] void ExitProcess(int status);

}  // namespace ranvex::tools
