/*
 * Builds binary RTU frames and takes them apart again, with a CRC at the end of each. Verify tests
 * only the minimum length and the slave address; the CRC is left to Decode, so an answer counts as
 * good after both have passed. Encode and Decode must agree on the CRC's byte order, and neither
 * keeps any state.
 */
#include "internal/modbus/rtu_packager.h"

#include "internal/modbus/crc.h"

namespace ranvex::internal::modbus {

namespace {
// Address, function code and two CRC bytes, with no data.
constexpr std::size_t kMinSize = 4;
// Leaves 252 bytes for data.
constexpr std::size_t kMaxSize = 256;

std::string shortFrame(std::size_t length, std::size_t min) {
    return "modbus: response length '" + std::to_string(length) + "' does not meet minimum '" + std::to_string(min) + "'";
}
}  // namespace

Outcome<Bytes> rtuPackager::Encode(const ProtocolDataUnit& pdu) {
    const std::size_t length = pdu.Data.size() + 4;
    if (length > kMaxSize)
        return Fault(Source::Argument, ErrorKind::Invalid,
                     "modbus: length of data '" + std::to_string(length) + "' must not be bigger than '" +
                         std::to_string(kMaxSize) + "'");
    Bytes adu;
    adu.reserve(length);
    adu.push_back(pdu.SlaveId);
    adu.push_back(pdu.FunctionCode);
    adu.insert(adu.end(), pdu.Data.begin(), pdu.Data.end());
    // Computed before its own bytes are appended, as it covers just the address, function code and
    // data.
    std::uint16_t crc = Crc16(adu);
    adu.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    adu.push_back(static_cast<std::uint8_t>(crc >> 8));
    return adu;
}

Outcome<void> rtuPackager::Verify(std::span<const std::uint8_t> aduRequest, std::span<const std::uint8_t> aduResponse) {
    if (aduResponse.size() < kMinSize)
        return Fault(Source::Frame, ErrorKind::Protocol, shortFrame(aduResponse.size(), kMinSize));
    // The empty test comes first so that aduRequest[0] is not read from an empty span; the message
    // then shows 0.
    if (aduRequest.empty() || aduResponse[0] != aduRequest[0])
        return Fault(Source::Frame, ErrorKind::Protocol,
                     "modbus: response slave id '" + std::to_string(aduResponse[0]) + "' does not match request '" +
                         std::to_string(aduRequest.empty() ? 0 : aduRequest[0]) + "'");
    return {};
}

Outcome<ProtocolDataUnit> rtuPackager::Decode(std::span<const std::uint8_t> adu) {
    if (adu.size() < kMinSize) return Fault(Source::Frame, ErrorKind::Protocol, shortFrame(adu.size(), kMinSize));
    const std::size_t n = adu.size();
    // The length check above keeps n - 2 from wrapping below zero.
    const std::uint16_t computed = Crc16(adu.first(n - 2));
    // Low byte first: 34 12 on the line reads as 0x1234.
    const std::uint16_t received = static_cast<std::uint16_t>(adu[n - 2] | (adu[n - 1] << 8));
    if (computed != received)
        return Fault(Source::Frame, ErrorKind::Protocol,
                     "modbus: response crc '" + std::to_string(received) + "' does not match expected '" +
                         std::to_string(computed) + "'");
    ProtocolDataUnit pdu;
    pdu.FunctionCode = adu[1];
    // A four-byte frame gives empty data, which client::send rejects.
    pdu.Data.assign(adu.begin() + 2, adu.end() - 2);
    return pdu;
}

}  // namespace ranvex::internal::modbus
