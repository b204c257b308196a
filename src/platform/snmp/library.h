#pragma once

#include <mutex>

namespace ranvex::platform::snmp {

// The net-snmp library keeps process-wide state (USM users, engine times,
// request ids) that is not safe for concurrent use: every call into it is made
// under this lock, and nobody waits for the network while holding it.
std::mutex& LibraryLock();

// Initialises the library once: no configuration files, no MIB loading, no
// persistent state, no library log. Call under LibraryLock.
void EnsureLibrary();

}  // namespace ranvex::platform::snmp
