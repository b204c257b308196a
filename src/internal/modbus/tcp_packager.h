#pragma once

#include <atomic>

#include "internal/modbus/protocol_data_unit.h"

namespace ranvex::internal::modbus {

// MBAP framing. The transaction counter lives as long as the packager (one link
// object), across reconnections; Encode may be called from several threads.
class tcpPackager : public virtual Packager {
public:
    Outcome<ProtocolDataUnit> Decode(std::span<const std::uint8_t> adu) override;
    Outcome<Bytes> Encode(const ProtocolDataUnit& pdu) override;
    Outcome<void> Verify(std::span<const std::uint8_t> aduRequest, std::span<const std::uint8_t> aduResponse) override;

protected:
    std::atomic<std::uint32_t> transactionId{0};
};

}  // namespace ranvex::internal::modbus
