// PowerBus answer frames: Decode of arbitrary characters, and for every frame it
// accepts, the fields written again by Encode and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/dianzong/frame.h"

namespace dz = ranvex::internal::dianzong;

namespace {

bool isUpperHex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto decoded = dz::Decode(input);
    if (!decoded) return 0;
    const dz::ProtocolDataUnit& pdu = *decoded;
    // The INFO is exactly what LENID announced, and lies inside the input.
    if (pdu.Data.size() > dz::kMaxInfoLength || pdu.Data.size() + 16 > size) std::abort();

    // Fields in the form Encode writes them come back as they were.
    if (pdu.Data.size() % 2 != 0 || !isUpperHex(pdu.Version + pdu.Cid1 + pdu.Cid2 + pdu.Data)) return 0;
    auto frame = dz::Encode({pdu.Version, pdu.Address, pdu.Cid1, pdu.Cid2, pdu.Data, {}});
    if (!frame) std::abort();
    auto again = dz::Decode(*frame);
    if (!again || again->Version != pdu.Version || again->Address != pdu.Address || again->Cid1 != pdu.Cid1 ||
        again->Cid2 != pdu.Cid2 || again->Data != pdu.Data)
        std::abort();
    return 0;
}
