#pragma once

#include <chrono>
#include <functional>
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
    virtual ~Line() = default;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    // The mode the port is opened with, after the defaults above.
    Mode LineMode() const;

protected:
    Result<void> openLocked();   // mu held; opens the port when it is not open
    Result<void> closeLocked();  // mu held; closes and forgets the port when it is open
    // Told, with mu held and on the timer's thread, that the idle close is about to close
    // the port. It runs while a subclass may be mid-destruction, so it must hold what it
    // uses rather than reach into the subclass.
    using IdleNotice = std::function<void(const std::string&)>;
    // Opens the port when needed and marks the start of an exchange, which (re)arms the
    // idle close with notice (may be empty). mu held.
    Result<void> beginExchangeLocked(IdleNotice notice = {});

    std::mutex mu;  // guards port, the last exchange's start, and every exchange
    std::unique_ptr<Port> port;

private:
    void closeIdle(const IdleNotice& notice);

    std::chrono::steady_clock::time_point lastActivity_;  // guarded by mu
    // Declared last: its destructor stops it before the port and mu go, and the callback
    // touches nothing beyond this class and its notice.
    stop::IdleTimer closeTimer_;
};

}  // namespace ranvex::platform::serial
