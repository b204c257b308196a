#pragma once

#include <string>
#include <utility>

#include "internal/modbus/ascii_packager.h"
#include "internal/modbus/rtu_packager.h"
#include "internal/modbus/serial_transporter.h"
#include "internal/modbus/tcp_packager.h"
#include "internal/modbus/tcp_transporter.h"

namespace ranvex::internal::modbus {

// RTU over a serial line. Settings are the public fields of serialPort.
class RTUClientHandler final : public ClientHandler, public rtuPackager, public rtuSerialTransporter {
public:
    explicit RTUClientHandler(std::string address) { Address = std::move(address); }
};

// ASCII over a serial line.
class ASCIIClientHandler final : public ClientHandler, public asciiPackager, public asciiSerialTransporter {
public:
    explicit ASCIIClientHandler(std::string address) { Address = std::move(address); }
};

// MBAP over TCP; the transaction counter lives as long as this object.
class TCPClientHandler final : public ClientHandler, public tcpPackager, public tcpTransporter {
public:
    explicit TCPClientHandler(std::string address) { Address = std::move(address); }
};

}  // namespace ranvex::internal::modbus
