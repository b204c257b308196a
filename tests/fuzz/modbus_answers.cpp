// Modbus answers from a slave: the framings' Verify and Decode, and the client's
// checks of an answer to each request it sends.
//
// Input: byte 0 picks the framing (RTU, ASCII, TCP), byte 1 the request; the rest
// is the answer frame handed back by the link.
#include <cstdint>
#include <memory>
#include <span>

#include "internal/modbus/ascii_packager.h"
#include "internal/modbus/client.h"
#include "internal/modbus/rtu_packager.h"
#include "internal/modbus/tcp_packager.h"

namespace mb = ranvex::internal::modbus;

namespace {

// A link that answers every request with the same frame.
class CannedLink : public mb::Transporter {
public:
    explicit CannedLink(std::span<const std::uint8_t> answer) : answer_(answer.begin(), answer.end()) {}
    mb::Outcome<void> Close() override { return {}; }
    mb::Outcome<void> Connect() override { return {}; }
    mb::Outcome<mb::Bytes> Send(std::span<const std::uint8_t>) override { return answer_; }

private:
    mb::Bytes answer_;
};

std::unique_ptr<mb::Packager> makePackager(std::uint8_t pick) {
    switch (pick % 3) {
        case 0: return std::make_unique<mb::rtuPackager>();
        case 1: return std::make_unique<mb::asciiPackager>();
        default: return std::make_unique<mb::tcpPackager>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t framing = data[0];
    const std::uint8_t request = data[1];
    std::span<const std::uint8_t> answer(data + 2, size - 2);

    // The framing alone, against a fixed read request.
    {
        auto packager = makePackager(framing);
        auto req = packager->Encode({1, 3, {0x00, 0x10, 0x00, 0x02}});
        if (req) (void)packager->Verify(*req, answer);
        (void)packager->Decode(answer);
    }

    // The whole request path; a fresh packager keeps the TCP transaction id fixed.
    auto packager = makePackager(framing);
    CannedLink link(answer);
    mb::client c(*packager, link);
    const std::uint8_t values[4] = {0x00, 0x0A, 0x01, 0x02};
    mb::Outcome<mb::Bytes> r;
    switch (request % 8) {
        case 0: r = c.ReadCoils(1, 0x13, 0x25); break;
        case 1: r = c.ReadDiscreteInputs(1, 0xC4, 0x16); break;
        case 2: r = c.ReadHoldingRegisters(1, 0x6B, 3); break;
        case 3: r = c.ReadInputRegisters(1, 0x08, 1); break;
        case 4: r = c.WriteSingleCoil(1, 0xAC, 0xFF00); break;
        case 5: r = c.WriteSingleRegister(1, 0x01, 0x03); break;
        case 6: r = c.WriteMultipleCoils(1, 0x13, 10, std::span(values, 2)); break;
        default: r = c.WriteMultipleRegisters(1, 0x01, 2, std::span(values, 4)); break;
    }
    return 0;
}
