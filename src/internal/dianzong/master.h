#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/dianzong/frame.h"
#include "internal/dianzong/protocol_data_unit.h"
#include "platform/serial/serial_line.h"

namespace ranvex::internal::dianzong {

// The PowerBus master on one serial line, whose settings are its public fields (Timeout is
// the response time-out of a request): one request at a time, used by one thread.
class Master : public platform::serial::Line {
public:
    // Opens the port when it is not open.
    Outcome<void> Connect();
    // Closes and forgets the port when it is open; returns the close error.
    Outcome<void> Close();
    bool IsOpen();

    // One request: encode, drop whatever input is waiting, write, read the answer
    // from "~" to CR within Timeout, decode and match it to the request. An answer
    // that does not match, or whose return code is not "00", is returned in the
    // failure (answer, and rtn for a return code).
    Outcome<ProtocolDataUnit> Send(const ProtocolDataUnit& request);

    LinkLogger Logger;  // the frames sent and received, the idle close
};

}  // namespace ranvex::internal::dianzong
