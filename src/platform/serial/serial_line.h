#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error/error.h"
#include "platform/serial/serial_port.h"
#include "platform/stop/idle_timer.h"
#include "platform/stop/stop_signal.h"

namespace ranvex::platform::serial {

// The settings and the port of one serial line that a master or transport trades on: the
// port is opened by the first exchange and, with an idle time-out, closed once that long
// has passed without one; the next exchange opens it again.
class Line {
public:
    std::string Address;                   // port name
    int BaudRate = 0;                      // 0 or less opens at 9600
    int DataBits = 0;                      // 5 to 8; anything else opens with 8
    int StopBits = 0;                      // 2: two stop bits, anything else one
    std::string Parity;                    // "E" even, "O" odd, anything else none
    std::chrono::milliseconds Timeout{0};  // read time-out of the port; 0 or less: none
    bool RTS = false, DTR = false;         // not applied when opening
    // Above zero: the port is closed after this long without an exchange. Zero or less:
    // it stays open between exchanges.
    std::chrono::milliseconds IdleTimeout{0};
    // Once fired, the wait of the exchange in flight ends at once; must outlive the line.
    const stop::StopSignal* Stop = nullptr;

    Line() = default;
    virtual ~Line();
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // The mode the port is opened with, after the defaults above.
    Mode LineMode() const;

protected:
    Result<void> openLocked();   // mu held; opens the port when it is not open
    Result<void> closeLocked();  // mu held; closes and forgets the port when it is open
    // Opens the port when needed and marks the start of an exchange, which (re)arms the
    // idle close. mu held.
    Result<void> beginExchangeLocked();
    // Told, with mu held, that the idle close is about to close the port.
    virtual void onIdleClose(const std::string& notice) { (void)notice; }
    // Ends the idle close for good. A subclass whose onIdleClose uses its own members calls
    // it in its destructor, before they go.
    void stopIdleClose() { closeTimer_.Stop(); }

    std::mutex mu;  // guards port, the last exchange's start, and every exchange
    std::unique_ptr<Port> port;

private:
    void closeIdle();

    std::chrono::steady_clock::time_point lastActivity_;  // guarded by mu
    stop::IdleTimer closeTimer_;                          // declared last: stopped before the port goes
};

}  // namespace ranvex::platform::serial
