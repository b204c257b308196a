#pragma once

// The library reads and writes a socket that we connected ourselves, with our time-outs.

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/snmp_transport.h>

#include <string>

#include "platform/error/error.h"
#include "platform/snmp/session.h"

namespace ranvex::platform::snmp {

// A socket connected to the agent of s (a datagram socket for UDP), within s's time-out;
// what names the agent in failures.
Result<int> ConnectSocket(const Settings& s, const std::string& what);

// A library transport over the connected socket fd, which it then owns; nullptr, with fd
// closed, when out of memory. Call with the library lock held.
netsnmp_transport* MakeTransport(const Settings& s, int fd, const std::string& what);

}  // namespace ranvex::platform::snmp
