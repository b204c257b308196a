#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/modbus/protocol_data_unit.h"
#include "platform/serial/serial_line.h"

namespace ranvex::internal::modbus {

// One serial link, shared by the RTU and ASCII transports: the line's settings are its
// public fields.
class serialPort : public platform::serial::Line {
public:
    LinkLogger Logger;  // frame dumps and the idle notice

protected:
    Outcome<void> connectLocked();  // mu held
    Outcome<void> closeLocked();    // mu held
    // Opens the line when needed and marks the start of an exchange. mu held.
    Outcome<void> beginLocked();
    void logInfo(const std::string& prefix, std::span<const std::uint8_t> frame) const;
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
