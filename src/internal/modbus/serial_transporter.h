#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/modbus/idle_timer.h"
#include "internal/modbus/protocol_data_unit.h"
#include "platform/serial/serial_port.h"

namespace ranvex::internal::modbus {

// Settings and state of one serial link, shared by the RTU and ASCII transports.
class serialPort {
public:
    std::string Address;                 // port name
    int BaudRate = 0;                    // 0 or less opens at 9600
    int DataBits = 0;                    // 5 to 8; anything else opens with 8
    int StopBits = 0;                    // 2: two stop bits, anything else one
    std::string Parity;                  // "E" even, "O" odd, anything else none
    std::chrono::milliseconds Timeout{0};  // read time-out of the port; 0 or less: none
    bool RTS = false, DTR = false;       // not applied when opening
    LinkLogger Logger;                   // frame dumps and the idle notice
    std::chrono::milliseconds IdleTimeout{0};  // 0 or less: never closed for idleness
    // Once fired, the wait of the request in flight ends at once; must outlive the link.
    const platform::stop::StopSignal* Stop = nullptr;

    serialPort() = default;
    virtual ~serialPort();
    serialPort(const serialPort&) = delete;
    serialPort& operator=(const serialPort&) = delete;

    // The mode the port is opened with, after the defaults above.
    platform::serial::Mode LineMode() const;

protected:
    Outcome<void> connectLocked();  // mu held
    Outcome<void> closeLocked();    // mu held
    void startCloseTimer();         // mu held
    void closeIdle();
    void logInfo(const std::string& prefix, std::span<const std::uint8_t> frame) const;

    std::mutex mu;  // guards port, lastActivity, and every exchange
    std::unique_ptr<platform::serial::Port> port;
    std::chrono::steady_clock::time_point lastActivity;
    IdleTimer closeTimer;  // declared last: stopped before the port goes
};

class rtuSerialTransporter : public serialPort, public virtual Transporter {
public:
    Outcome<void> Close() override;
    Outcome<void> Connect() override;
    Outcome<Bytes> Send(std::span<const std::uint8_t> aduRequest) override;
};

class asciiSerialTransporter : public serialPort, public virtual Transporter {
public:
    Outcome<void> Close() override;
    Outcome<void> Connect() override;
    Outcome<Bytes> Send(std::span<const std::uint8_t> aduRequest) override;
};

// Reads into buf until at least min bytes are there. A read giving 0 bytes is
// the "serial: timeout" failure; a buffer shorter than min fails before reading.
using ReadFunc = std::function<platform::Result<std::size_t>(std::span<std::uint8_t>)>;
Outcome<std::size_t> ReadAtLeast(const ReadFunc& read, std::span<std::uint8_t> buf, std::size_t min);

// Bytes an RTU answer to aduRequest is expected to have.
std::size_t RTUResponseLength(std::span<const std::uint8_t> aduRequest);
// Transmission time of a request and its expected answer at baudRate.
std::chrono::microseconds RTUTransmissionDelay(int baudRate, std::size_t requestLength, std::size_t responseLength);

}  // namespace ranvex::internal::modbus
