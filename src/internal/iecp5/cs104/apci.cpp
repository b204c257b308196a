#include "internal/iecp5/cs104/apci.h"

namespace ranvex::internal::iecp5::cs104 {

Result<Bytes> newIFrame(std::uint16_t sendSN, std::uint16_t rcvSN, std::span<const std::uint8_t> asdu) {
    if (asdu.size() > ASDUSizeMax) {
        return Fail(ErrorKind::Invalid, "ASDU filed large than max " + std::to_string(ASDUSizeMax));
    }
    Bytes b;
    b.reserve(asdu.size() + 6);
    b.push_back(startFrame);
    // The length leaves out the start and length octets themselves: a 10 octet unit gives 14 in a
    // frame of 16. The check above caps it at 253.
    b.push_back(static_cast<std::uint8_t>(asdu.size() + 4));
    b.push_back(static_cast<std::uint8_t>(sendSN << 1));
    b.push_back(static_cast<std::uint8_t>(sendSN >> 7));
    b.push_back(static_cast<std::uint8_t>(rcvSN << 1));
    b.push_back(static_cast<std::uint8_t>(rcvSN >> 7));
    b.insert(b.end(), asdu.begin(), asdu.end());
    return b;
}

Bytes newSFrame(std::uint16_t rcvSN) {
    return {startFrame, 0x04, 0x01, 0x00, static_cast<std::uint8_t>(rcvSN << 1), static_cast<std::uint8_t>(rcvSN >> 7)};
}

Bytes newUFrame(std::uint8_t function) {
    return {startFrame, 0x04, static_cast<std::uint8_t>(function | 0x03), 0x00, 0x00, 0x00};
}

std::pair<APCI, std::span<const std::uint8_t>> parse(std::span<const std::uint8_t> frame) {
    const std::uint8_t c1 = frame[2], c2 = frame[3], c3 = frame[4], c4 = frame[5];
    const auto rest = frame.subspan(6);
    // Undoes the shift of the builders: 0x90 0x01 gives 72 + 128 = 200.
    const auto rcv = static_cast<std::uint16_t>((c3 >> 1) | (c4 << 7));
    if ((c1 & 0x01) == 0) return {iAPCI{static_cast<std::uint16_t>((c1 >> 1) | (c2 << 7)), rcv}, rest};
    if ((c1 & 0x03) == 0x01) return {sAPCI{rcv}, rest};
    // Clearing the two format bits makes the value comparable with the function constants.
    return {uAPCI{static_cast<std::uint8_t>(c1 & 0xFC)}, rest};
}

std::string iAPCI::String() const {
    return "I[sendNO: " + std::to_string(sendSN) + ", recvNO: " + std::to_string(rcvSN) + "]";
}

std::string sAPCI::String() const { return "S[recvNO: " + std::to_string(rcvSN) + "]"; }

std::string uAPCI::String() const {
    const char* name = "Unknown";
    switch (function) {
        case uStartDtActive: name = "StartDtActive"; break;
        case uStartDtConfirm: name = "StartDtConfirm"; break;
        case uStopDtActive: name = "StopDtActive"; break;
        case uStopDtConfirm: name = "StopDtConfirm"; break;
        case uTestFrActive: name = "TestFrActive"; break;
        case uTestFrConfirm: name = "TestFrConfirm"; break;
        default: break;
    }
    return std::string("U[function: ") + name + "]";
}

bool frameReader::Commit(std::size_t n) {
    have_ += n;
    // A read may deliver fewer octets than asked for; the next Space() then covers the remainder.
    if (have_ < target_) return false;
    if (target_ == 2) {
        // Besides finding the frame start, the length check keeps the target within 6 to 255
        // octets, the size of buf_.
        if (buf_[0] != startFrame || buf_[1] < APCICtlFiledSize || buf_[1] > APDUFieldSizeMax) {
            have_ = 0;
            return false;
        }
        // The header is complete but the body is still to come: length 4 raises the target from 2
        // to 6, and have_ stays at 2.
        target_ = static_cast<std::size_t>(buf_[1]) + 2;
        return false;
    }
    return true;
}

std::string String(const APCI& apci) {
    return std::visit([](const auto& a) { return a.String(); }, apci);
}

}  // namespace ranvex::internal::iecp5::cs104
