#pragma once

#include <cstdint>
#include <span>

#include "internal/modbus/protocol_data_unit.h"

namespace ranvex::internal::modbus {

// The request layer of the master: checks arguments, sends one request through a
// packager and transporter, and checks the answer. Keeps no state; the slave
// address is an argument of every operation.
class client {
public:
    explicit client(ClientHandler& handler) : packager_(handler), transporter_(handler) {}
    client(Packager& packager, Transporter& transporter) : packager_(packager), transporter_(transporter) {}

    // Codes 1 to 4: the payload bytes after the byte count.
    Outcome<Bytes> ReadCoils(std::uint8_t slaveId, std::uint16_t address, std::uint16_t quantity);
    Outcome<Bytes> ReadDiscreteInputs(std::uint8_t slaveId, std::uint16_t address, std::uint16_t quantity);
    Outcome<Bytes> ReadHoldingRegisters(std::uint8_t slaveId, std::uint16_t address, std::uint16_t quantity);
    Outcome<Bytes> ReadInputRegisters(std::uint8_t slaveId, std::uint16_t address, std::uint16_t quantity);
    // Codes 5, 6, 15, 16: the two echoed bytes (value or quantity). When only the
    // echo mismatches, the failure's data holds the echoed bytes.
    Outcome<Bytes> WriteSingleCoil(std::uint8_t slaveId, std::uint16_t address, std::uint16_t value);
    Outcome<Bytes> WriteSingleRegister(std::uint8_t slaveId, std::uint16_t address, std::uint16_t value);
    Outcome<Bytes> WriteMultipleCoils(std::uint8_t slaveId, std::uint16_t address, std::uint16_t quantity,
                                      std::span<const std::uint8_t> value);
    Outcome<Bytes> WriteMultipleRegisters(std::uint8_t slaveId, std::uint16_t address, std::uint16_t quantity,
                                          std::span<const std::uint8_t> value);

private:
    Outcome<ProtocolDataUnit> send(const ProtocolDataUnit& request);
    Outcome<Bytes> read(std::uint8_t slaveId, std::uint8_t function, std::uint16_t address, std::uint16_t quantity,
                        std::uint16_t max);
    Outcome<Bytes> write(const ProtocolDataUnit& request, std::uint16_t address, std::uint16_t echo, bool isValue);

    Packager& packager_;
    Transporter& transporter_;
};

}  // namespace ranvex::internal::modbus
