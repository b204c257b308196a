#pragma once

#include "internal/modbus/protocol_data_unit.h"

namespace ranvex::internal::modbus {

// RTU framing: address, function code, data, CRC low byte first.
class rtuPackager : public virtual Packager {
public:
    Outcome<ProtocolDataUnit> Decode(std::span<const std::uint8_t> adu) override;
    Outcome<Bytes> Encode(const ProtocolDataUnit& pdu) override;
    Outcome<void> Verify(std::span<const std::uint8_t> aduRequest, std::span<const std::uint8_t> aduResponse) override;
};

}  // namespace ranvex::internal::modbus
