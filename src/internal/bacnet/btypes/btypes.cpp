/*
 * Decodes link addresses, edits bit strings octet by octet and flattens a device's nested object
 * map. Bit, SetBit and SetByte share one bounds rule, so an index past the stored octets reads as
 * false or changes nothing, and GetValue relies on that. No function keeps state beyond the record
 * it works on.
 */
#include "internal/bacnet/btypes/btypes.h"

#include <algorithm>

namespace ranvex::internal::bacnet::btypes {

Result<UDPEndpoint> Address::UDPAddr() const {
    if (Mac.size() != 6) return Fail(ErrorKind::Invalid, "mac is too short at " + std::to_string(Mac.size()));
    UDPEndpoint ep;
    std::copy_n(Mac.begin(), 4, ep.ip.begin());
    // High octet first: 0xBA then 0xC0 gives 0xBAC0, port 47808.
    ep.port = static_cast<std::uint16_t>(Mac[4] << 8 | Mac[5]);
    return ep;
}

std::shared_ptr<BitString> NewBitString(std::size_t bytes) {
    auto b = std::make_shared<BitString>();
    // Requests above 15 octets are cut to 15; BitUsed stays 0 until bits are set.
    b->Value.assign(std::min(bytes, BitString::kMaxBytes), 0);
    return b;
}

bool BitString::Bit(std::size_t n) const {
    if (n >= kMaxBits || n / 8 >= Value.size()) return false;
    return (Value[n / 8] >> (n % 8)) & 1;
}

void BitString::SetBit(std::size_t n, bool on) {
    if (n >= kMaxBits || n / 8 >= Value.size()) return;
    auto mask = static_cast<std::uint8_t>(1u << (n % 8));
    if (on) {
        Value[n / 8] |= mask;
    } else {
        Value[n / 8] &= static_cast<std::uint8_t>(~mask);
    }
    // Clearing a bit extends the used range too: SetBit(10, false) on a fresh two-octet string
    // makes BitUsed 11.
    if (BitUsed < n + 1) BitUsed = static_cast<std::uint8_t>(n + 1);
}

bool BitString::SetByte(std::size_t i, std::uint8_t b) {
    if (i >= kMaxBytes || i >= Value.size()) return false;
    Value[i] = b;
    return true;
}

std::vector<bool> BitString::GetValue() const {
    std::vector<bool> out(BitUsed);
    // SetBitsUsed can put BitUsed past the stored octets; Bit then gives false.
    for (std::size_t i = 0; i < BitUsed; ++i) out[i] = Bit(i);
    return out;
}

std::size_t Len(const ObjectMap& m) {
    std::size_t n = 0;
    for (const auto& [type, objects] : m) n += objects.size();
    return n;
}

Result<> Device::CheckADPU() const {
    if (MaxApdu != 0) return {};
    return Fail(ErrorKind::Invalid, "device.CheckADPU() incorrect ADPU size: 0");
}

std::vector<Object> Device::ObjectSlice() const {
    std::vector<Object> out;
    out.reserve(Len(Objects));
    // The nested maps are ordered, so the copies come out by type, then by instance.
    for (const auto& [type, objects] : Objects) {
        for (const auto& [instance, object] : objects) out.push_back(object);
    }
    return out;
}

}  // namespace ranvex::internal::bacnet::btypes
