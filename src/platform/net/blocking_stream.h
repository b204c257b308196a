#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/error/error.h"
#include "platform/net/stream.h"
#include "platform/stop/stop_signal.h"

namespace ranvex::platform::net {

// True when address ("host:port", "[v6]:port") names its host by a numeric IPv4 or IPv6
// address, which DialBlockingTcp connects without a lookup.
bool IsNumericAddress(const std::string& address);

// A plain TCP connection to a numeric address whose reads and writes are blocking socket
// calls on the calling thread, with no I/O thread between: a receive loop gets each segment
// without a hand-off. The Stream contract holds (one reader and one writer at once,
// deadlines, failures); Close, from any thread, shuts the socket down, which wakes both.
// A fired `stop` ends the connect at once with ErrorKind::Closed ("... dial cancelled").
// timeout covers the connect; zero or less: no limit. A host name fails with
// ErrorKind::Invalid: names go through Dialer.
Result<std::unique_ptr<Stream>> DialBlockingTcp(const std::string& address, std::chrono::milliseconds timeout,
                                                const stop::StopSignal* stop = nullptr);

}  // namespace ranvex::platform::net
