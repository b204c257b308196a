/*
 * Builds, checks and unpacks Modbus TCP frames, which are a 7-byte header followed by function
 * code and data. Encode stamps a request with a fresh transaction id, Verify compares an answer's
 * header with that of its request, and Decode strips the header once the length field agrees with
 * the bytes present. Decode compares no ids, so an answer has to pass Verify to be known as the
 * one to its request.
 */
#include "internal/modbus/tcp_packager.h"

namespace ranvex::internal::modbus {

namespace {
constexpr std::size_t kHeaderSize = 7;
constexpr std::size_t kMaxSize = 260;

// High byte first: 0x01 0x02 gives 258. The caller must have checked that at + 1 lies inside b.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
void putBe16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
std::string shortFrame(std::size_t length) {
    return "modbus: response length '" + std::to_string(length) + "' does not meet minimum '" +
           std::to_string(kHeaderSize) + "'";
}
}  // namespace

Outcome<Bytes> tcpPackager::Encode(const ProtocolDataUnit& pdu) {
    // The 1 is the function code, so at most 252 data bytes fit into the 260 allowed.
    const std::size_t length = kHeaderSize + 1 + pdu.Data.size();
    if (length > kMaxSize)
        return Fault(Source::Argument, ErrorKind::Invalid,
                     "modbus: length of data '" + std::to_string(length) + "' must not be bigger than '" +
                         std::to_string(kMaxSize) + "'");
    // fetch_add returns the old value, so the first id is 1. Relaxed order is enough because the
    // counter publishes no other data; the cast below keeps the low 16 bits, so 65535 is followed
    // by 0.
    const std::uint32_t id = transactionId.fetch_add(1, std::memory_order_relaxed) + 1;
    Bytes adu;
    adu.reserve(length);
    putBe16(adu, static_cast<std::uint16_t>(id));
    putBe16(adu, 0);
    // Counts the unit id and function code besides the data: 4 data bytes give 6 here in a frame
    // of 12.
    putBe16(adu, static_cast<std::uint16_t>(pdu.Data.size() + 2));
    adu.push_back(pdu.SlaveId);
    adu.push_back(pdu.FunctionCode);
    adu.insert(adu.end(), pdu.Data.begin(), pdu.Data.end());
    return adu;
}

Outcome<void> tcpPackager::Verify(std::span<const std::uint8_t> aduRequest, std::span<const std::uint8_t> aduResponse) {
    if (aduResponse.size() < kHeaderSize)
        return Fault(Source::Frame, ErrorKind::Protocol, shortFrame(aduResponse.size()));
    if (aduRequest.size() < kHeaderSize)
        return Fault(Source::Argument, ErrorKind::Invalid, "modbus: request shorter than its header");
    const std::uint16_t reqId = be16(aduRequest, 0), resId = be16(aduResponse, 0);
    // Tested before the other fields, so a late answer to an earlier request is reported with both
    // ids in tranId, whatever else differs.
    if (reqId != resId) {
        TranIdError t{reqId, resId};
        Failure f(Source::Frame, ErrorKind::Protocol, t.Text());
        f.tranId = t;
        return Fault(std::move(f));
    }
    const std::uint16_t reqProto = be16(aduRequest, 2), resProto = be16(aduResponse, 2);
    if (reqProto != resProto)
        return Fault(Source::Frame, ErrorKind::Protocol,
                     "modbus: response protocol id '" + std::to_string(resProto) + "' does not match request '" +
                         std::to_string(reqProto) + "'");
    if (aduResponse[6] != aduRequest[6])
        return Fault(Source::Frame, ErrorKind::Protocol,
                     "modbus: response unit id '" + std::to_string(aduResponse[6]) + "' does not match request '" +
                         std::to_string(aduRequest[6]) + "'");
    return {};
}

Outcome<ProtocolDataUnit> tcpPackager::Decode(std::span<const std::uint8_t> adu) {
    if (adu.size() < kHeaderSize) return Fault(Source::Frame, ErrorKind::Protocol, shortFrame(adu.size()));
    const std::size_t pduLength = adu.size() - kHeaderSize;
    // The field also counts the unit id, which belongs to the header here: a 12-byte frame
    // declares 6, and 6 - 1 matches 12 - 7. A frame without a function code is refused too, which
    // keeps adu[7] in range.
    const std::uint16_t declared = static_cast<std::uint16_t>(be16(adu, 4) - 1);
    if (declared != pduLength || pduLength == 0)
        return Fault(Source::Frame, ErrorKind::Protocol,
                     "modbus: length in response '" + std::to_string(declared) + "' does not match pdu data length '" +
                         std::to_string(pduLength) + "'");
    ProtocolDataUnit pdu;
    pdu.FunctionCode = adu[7];
    pdu.Data.assign(adu.begin() + 8, adu.end());
    return pdu;
}

}  // namespace ranvex::internal::modbus
