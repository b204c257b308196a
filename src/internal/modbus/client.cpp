/*
 * Carries out the Modbus master operations, each as one request and one answer. The public calls
 * check their arguments, build a big-endian payload and go through read or write, which share send
 * for the exchange itself. send encodes, transmits, verifies and decodes, and turns an answer with
 * another function code into a slave failure. read then checks the payload against its own byte
 * count, write against the address and value or quantity sent. The first failing step ends the
 * operation; nothing is retried at this level.
 */
#include "internal/modbus/client.h"

namespace ranvex::internal::modbus {

namespace {

// Unscoped, so the codes convert to the unit's byte field without a cast.
enum Function : std::uint8_t {
    kReadCoils = 1,
    kReadDiscreteInputs = 2,
    kReadHoldingRegisters = 3,
    kReadInputRegisters = 4,
    kWriteSingleCoil = 5,
    kWriteSingleRegister = 6,
    kWriteMultipleCoils = 15,
    kWriteMultipleRegisters = 16,
};

void putBe16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Packs words high byte first: {0x0010, 3} becomes 00 10 00 03.
Bytes fields(std::initializer_list<std::uint16_t> words) {
    Bytes out;
    for (auto w : words) putBe16(out, w);
    return out;
}

// The caller must make sure that at + 1 is inside b; write checks for four bytes before using it.
std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

Outcome<void> checkQuantity(std::uint16_t quantity, std::uint16_t max) {
    if (quantity < 1 || quantity > max)
        return Fault(Source::Argument, ErrorKind::Invalid,
                     "modbus: quantity '" + std::to_string(quantity) + "' must be between '1' and '" +
                         std::to_string(max) + "',");
    return {};
}

}  // namespace

// Verify gets both raw frames because the decoded unit carries no slave address, so the match
// between asked and answering slave can only be made there.
Outcome<ProtocolDataUnit> client::send(const ProtocolDataUnit& request) {
    auto aduRequest = packager_.Encode(request);
    if (!aduRequest) return Fault(aduRequest.error());
    auto aduResponse = transporter_.Send(*aduRequest);
    if (!aduResponse) return Fault(aduResponse.error());
    if (auto v = packager_.Verify(*aduRequest, *aduResponse); !v) return Fault(v.error());
    auto response = packager_.Decode(*aduResponse);
    if (!response) return Fault(response.error());
    // A function code other than the requested one is reported as an exception, its first data
    // byte being the exception code, or 0 if there is none. A request with code 3 answered by 0x83
    // and data 02 yields "exception '2' (illegal data address), function '131'".
    if (response->FunctionCode != request.FunctionCode) {
        ModbusError e{response->FunctionCode, response->Data.empty() ? std::uint8_t{0} : response->Data[0]};
        Failure f(Source::Slave, ErrorKind::Protocol, e.Text());
        f.exception = e;
        return Fault(std::move(f));
    }
    // read takes the byte count from data[0] unchecked and relies on this test.
    if (response->Data.empty()) return Fault(Source::Frame, ErrorKind::Protocol, "modbus: response data is empty");
    return response;
}

Outcome<Bytes> client::read(std::uint8_t slaveId, std::uint8_t function, std::uint16_t address,
                            std::uint16_t quantity, std::uint16_t max) {
    if (auto q = checkQuantity(quantity, max); !q) return Fault(q.error());
    auto response = send({slaveId, function, fields({address, quantity})});
    if (!response) return Fault(response.error());
    const Bytes& data = response->Data;
    // The first byte counts those after it: three registers arrive as 06 and six bytes, so size 7
    // gives length 6 and matches.
    const std::size_t count = data[0];
    const std::size_t length = data.size() - 1;
    if (length != count)
        return Fault(Source::Frame, ErrorKind::Protocol,
                     "modbus: response data size '" + std::to_string(length) + "' does not match count '" +
                         std::to_string(count) + "'");
    return Bytes(data.begin() + 1, data.end());
}

// echo is the second word of the request, which the slave repeats after the address. isValue only
// picks the word used in the error message.
Outcome<Bytes> client::write(const ProtocolDataUnit& request, std::uint16_t address, std::uint16_t echo, bool isValue) {
    auto response = send(request);
    if (!response) return Fault(response.error());
    const Bytes& data = response->Data;
    // Two words exactly, address and echo; the be16 calls below depend on it.
    if (data.size() != 4)
        return Fault(Source::Frame, ErrorKind::Protocol,
                     "modbus: response data size '" + std::to_string(data.size()) + "' does not match expected '4'");
    if (be16(data, 0) != address)
        return Fault(Source::Frame, ErrorKind::Protocol,
                     "modbus: response address '" + std::to_string(be16(data, 0)) + "' does not match request '" +
                         std::to_string(address) + "'");
    // Taken before the comparison since both outcomes hand it out, as the result or in the
    // failure's data.
    Bytes echoed(data.begin() + 2, data.end());
    if (be16(data, 2) != echo) {
        Failure f(Source::Frame, ErrorKind::Protocol,
                  std::string("modbus: response ") + (isValue ? "value" : "quantity") + " '" +
                      std::to_string(be16(data, 2)) + "' does not match request '" + std::to_string(echo) + "'");
        f.data = std::move(echoed);
        return Fault(std::move(f));
    }
    return echoed;
}

Outcome<Bytes> client::ReadCoils(std::uint8_t slaveId, std::uint16_t address, std::uint16_t quantity) {
    // 2000 bits fill 250 bytes, which the one-byte count in the answer can still express.
    return read(slaveId, kReadCoils, address, quantity, 2000);
}

Outcome<Bytes> client::ReadDiscreteInputs(std::uint8_t slaveId, std::uint16_t address, std::uint16_t quantity) {
    return read(slaveId, kReadDiscreteInputs, address, quantity, 2000);
}

Outcome<Bytes> client::ReadHoldingRegisters(std::uint8_t slaveId, std::uint16_t address, std::uint16_t quantity) {
    // 125 registers of two bytes also make 250 bytes.
    return read(slaveId, kReadHoldingRegisters, address, quantity, 125);
}

Outcome<Bytes> client::ReadInputRegisters(std::uint8_t slaveId, std::uint16_t address, std::uint16_t quantity) {
    return read(slaveId, kReadInputRegisters, address, quantity, 125);
}

Outcome<Bytes> client::WriteSingleCoil(std::uint8_t slaveId, std::uint16_t address, std::uint16_t value) {
    // Refused here, so a bad coil state is never sent.
    if (value != 0xFF00 && value != 0x0000)
        return Fault(Source::Argument, ErrorKind::Invalid,
                     "modbus: state '" + std::to_string(value) + "' must be either 0xFF00 (ON) or 0x0000 (OFF)");
    return write({slaveId, kWriteSingleCoil, fields({address, value})}, address, value, true);
}

Outcome<Bytes> client::WriteSingleRegister(std::uint8_t slaveId, std::uint16_t address, std::uint16_t value) {
    return write({slaveId, kWriteSingleRegister, fields({address, value})}, address, value, true);
}

Outcome<Bytes> client::WriteMultipleCoils(std::uint8_t slaveId, std::uint16_t address, std::uint16_t quantity,
                                          std::span<const std::uint8_t> value) {
    // 1968 bits pack into 246 bytes. With address, quantity and count byte the data is 251 bytes
    // long, within the 252 that the RTU and ASCII framings accept.
    if (auto q = checkQuantity(quantity, 1968); !q) return Fault(q.error());
    Bytes data = fields({address, quantity});
    data.push_back(static_cast<std::uint8_t>(value.size()));
    data.insert(data.end(), value.begin(), value.end());
    // The answer repeats the quantity rather than the written states, so that is the echo to
    // match.
    return write({slaveId, kWriteMultipleCoils, std::move(data)}, address, quantity, false);
}

Outcome<Bytes> client::WriteMultipleRegisters(std::uint8_t slaveId, std::uint16_t address, std::uint16_t quantity,
                                              std::span<const std::uint8_t> value) {
    // 123 registers take 246 bytes, the same payload as the coil limit.
    if (auto q = checkQuantity(quantity, 123); !q) return Fault(q.error());
    Bytes data = fields({address, quantity});
    data.push_back(static_cast<std::uint8_t>(value.size()));
    data.insert(data.end(), value.begin(), value.end());
    return write({slaveId, kWriteMultipleRegisters, std::move(data)}, address, quantity, false);
}

}  // namespace ranvex::internal::modbus
