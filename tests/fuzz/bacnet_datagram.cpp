// A received BACnet/IP datagram through the whole decoding path of the client:
// BVLC, NPDU (with network-layer messages), APDU header, then by type the I-Am
// and Who-Is bodies, the ReadProperty and ReadPropertyMultiple acknowledgements
// (both ways of taking access errors) and the Error PDU; every decoded value is
// also rendered as text.
//
// Input: the datagram itself.
#include <cstdint>
#include <span>

#include "internal/bacnet/btypes/names.h"
#include "internal/bacnet/encoding/encoding.h"

namespace bac = ranvex::internal::bacnet;
namespace enc = ranvex::internal::bacnet::encoding;

namespace {

void acknowledgement(const enc::APDU& apdu, std::span<const std::uint8_t> body) {
    if (apdu.Service == enc::kReadProperty) {
        enc::Decoder d(body);
        bac::btypes::PropertyData pd;
        if (d.ReadProperty(pd)) {
            for (const auto& p : pd.Object.Properties) (void)bac::btypes::ValueText(p.Data);
        }
        return;
    }
    for (bool keep : {false, true}) {
        enc::Decoder d(body);
        bac::btypes::MultiplePropertyData m;
        (void)d.ReadMultiplePropertyAck(m, keep);
        (void)bac::btypes::MultiplePropertyDataText(m);
        // A decoded answer can be asked for again.
        enc::Encoder e;
        (void)e.ReadMultipleProperty(1, m);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    enc::Decoder d(in);
    enc::BVLC bvlc;
    if (!d.BVLC(bvlc)) return 0;
    if (bvlc.Function == enc::kForwardedNPDU) d.Skip(6);  // the original sender
    bac::btypes::NPDU npdu;
    auto routers = d.NPDU(npdu);
    if (!routers || npdu.IsNetworkLayerMessage) return 0;

    enc::APDU apdu;
    if (!d.APDU(apdu)) return 0;
    switch (apdu.DataType) {
        case enc::kUnconfirmedRequest: {
            enc::Decoder body(apdu.RawData);
            if (apdu.UnconfirmedService == enc::kIAm) {
                bac::btypes::IAm iam;
                if (body.IAm(iam)) (void)bac::btypes::ObjectIDText(iam.ID);
            } else if (apdu.UnconfirmedService == enc::kWhoIs) {
                std::int32_t low = 0, high = 0;
                (void)body.WhoIs(low, high);
            }
            break;
        }
        case enc::kComplexAck: acknowledgement(apdu, d.Bytes()); break;
        case enc::kErrorPDU:
            (void)bac::bacerr::ErrorClassText(apdu.Error.Class);
            (void)bac::bacerr::ErrorCodeText(apdu.Error.Code);
            break;
        default: break;
    }
    return 0;
}
