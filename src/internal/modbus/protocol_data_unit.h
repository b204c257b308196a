#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "internal/modbus/failure.h"

namespace ranvex::internal::modbus {

using Bytes = std::vector<std::uint8_t>;

// One request or answer: function code and data, addressed to one slave.
struct ProtocolDataUnit {
    std::uint8_t SlaveId = 0;
    std::uint8_t FunctionCode = 0;
    Bytes Data;
};

// Wraps units in one framing and checks received frames.
class Packager {
public:
    virtual ~Packager() = default;
    // Only FunctionCode and Data of the result are filled.
    virtual Outcome<ProtocolDataUnit> Decode(std::span<const std::uint8_t> adu) = 0;
    virtual Outcome<Bytes> Encode(const ProtocolDataUnit& pdu) = 0;
    virtual Outcome<void> Verify(std::span<const std::uint8_t> aduRequest, std::span<const std::uint8_t> aduResponse) = 0;
};

// Owns one link and trades one request frame for one response frame.
class Transporter {
public:
    virtual ~Transporter() = default;
    virtual Outcome<void> Close() = 0;
    virtual Outcome<void> Connect() = 0;
    virtual Outcome<Bytes> Send(std::span<const std::uint8_t> aduRequest) = 0;
};

// A packager and the transporter of its framing in one object.
class ClientHandler : public virtual Packager, public virtual Transporter {};

enum class LogLevel { Info, Error };
// Receives a transport's frame dumps and its idle-close notice; empty: none.
using LinkLogger = std::function<void(LogLevel, const std::string&)>;

// Lower-case hex, two digits per byte, no separators.
std::string HexDump(std::span<const std::uint8_t> bytes);

}  // namespace ranvex::internal::modbus
