#pragma once

#include "internal/modbus/protocol_data_unit.h"

namespace ranvex::internal::modbus {

// ASCII framing: ':', hex of address, function code, data and LRC, CR LF.
class asciiPackager : public virtual Packager {
public:
    Outcome<ProtocolDataUnit> Decode(std::span<const std::uint8_t> adu) override;
    Outcome<Bytes> Encode(const ProtocolDataUnit& pdu) override;
    Outcome<void> Verify(std::span<const std::uint8_t> aduRequest, std::span<const std::uint8_t> aduResponse) override;
};

}  // namespace ranvex::internal::modbus
