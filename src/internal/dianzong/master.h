#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/dianzong/frame.h"
#include "internal/dianzong/protocol_data_unit.h"
#include "platform/serial/serial_port.h"

namespace ranvex::internal::dianzong {

// Settings and state of the serial line of one master.
class serialPort {
public:
    std::string Address;                   // port name
    int BaudRate = 0;                      // 0 or less opens at 9600
    int DataBits = 0;                      // 5 to 8; anything else opens with 8
    int StopBits = 0;                      // 2: two stop bits, anything else one
    std::string Parity;                    // "E" even, "O" odd, anything else none
    std::chrono::milliseconds Timeout{0};  // response time-out of a request
    bool RTS = false, DTR = false;         // not applied when opening
    LinkLogger Logger;                     // the frames sent and received, the idle close
    // Above zero: the port is closed after this long without a request (the next Send
    // opens it again). Zero or less: it stays open between requests.
    std::chrono::milliseconds IdleTimeout{0};
    // Once fired, the wait of the request in flight ends at once; must outlive the link.
    const platform::stop::StopSignal* Stop = nullptr;

    // The mode the port is opened with, after the defaults above.
    platform::serial::Mode LineMode() const;

protected:
    Outcome<void> connectLocked();  // mu held
    Outcome<void> closeLocked();    // mu held

    std::mutex mu;                                   // guards port
    std::unique_ptr<platform::serial::Port> port;    // open line, or none
    std::chrono::steady_clock::time_point lastActivity;  // when the last request began
};

// The PowerBus master on one serial line: one request at a time, used by one thread.
class Master : public serialPort {
public:
    Master() = default;
    ~Master();
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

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

private:
    void startCloseTimer();  // (re)arms the idle close; mu held
    void closeIdle();
    void timerLoop();

    std::mutex timerMu_;
    std::condition_variable timerCv_;
    bool timerArmed_ = false;                          // guarded by timerMu_
    bool timerStop_ = false;                           // guarded by timerMu_
    std::chrono::steady_clock::time_point closeAt_;    // guarded by timerMu_
    std::thread closeTimer_;                           // started by the first armed Send; joined by ~Master
};

}  // namespace ranvex::internal::dianzong
