/*
 * Writes and reads the APDU header, the part of a BACnet message that names its type, invoke id
 * and service. The high four bits of the first octet select the layout and the low bits carry the
 * segmentation flags, so both directions handle that octet first and then branch on the type. The
 * encoder stops after the service octet and leaves the body to later writes. The decoder copies
 * the body of a request into RawData, but leaves the body of an acknowledgement unread for the
 * service decoder that runs next.
 */
#include "internal/bacnet/encoding/encoding.h"

namespace ranvex::internal::bacnet::encoding {

// The segment code goes into the high four bits and the size code into the low four. Between 2 and
// 64 the segment count is rounded down to a power of two, whose exponent is the code: 20 segments
// become code 4, that is 16, and with size 1024 the octet is 0x44.
std::uint8_t encodeMaxSegsMaxApdu(std::uint32_t maxSegs, std::uint32_t maxApdu) {
    std::uint8_t segs;
    if (maxSegs < 2) {
        segs = 0;
    } else if (maxSegs < 4) {
        segs = 1;
    } else if (maxSegs < 8) {
        segs = 2;
    } else if (maxSegs < 16) {
        segs = 3;
    } else if (maxSegs < 32) {
        segs = 4;
    } else if (maxSegs < 64) {
        segs = 5;
    } else if (maxSegs == 64) {
        segs = 6;
    } else {
        segs = 7;
    }
    std::uint8_t apdu;
    if (maxApdu <= 50 || maxApdu > 1476) {
        apdu = 0;
    } else if (maxApdu <= 128) {
        apdu = 1;
    } else if (maxApdu <= 206) {
        apdu = 2;
    } else if (maxApdu <= 480) {
        apdu = 3;
    } else if (maxApdu <= 1024) {
        apdu = 4;
    } else {
        apdu = 5;
    }
    return static_cast<std::uint8_t>(segs << 4 | apdu);
}

std::uint32_t decodeMaxSegs(std::uint8_t octet) {
    std::uint8_t code = octet >> 4;
    // Codes from 7 up give 65, meaning more than 64, which encodes back to code 7.
    return code <= 6 ? 1u << code : 65;
}

std::uint32_t decodeMaxApdu(std::uint8_t octet) {
    static constexpr std::uint32_t sizes[] = {50, 128, 206, 480, 1024, 1476};
    std::uint8_t code = octet & 0x0F;
    // The bounds check keeps codes 6 to 15 from reading past the table; they yield 0.
    return code < std::size(sizes) ? sizes[code] : 0;
}

Result<> Encoder::APDU(const encoding::APDU& a) {
    std::uint8_t first = a.DataType & 0xF0;
    if (a.SegmentedMessage) first |= 0x08;
    if (a.MoreFollows) first |= 0x04;
    if (a.SegmentedResponseAccepted) first |= 0x02;
    write8(first);
    switch (a.DataType & 0xF0) {
        case kConfirmedRequest:
            write8(encodeMaxSegsMaxApdu(a.MaxSegs, a.MaxApdu));
            write8(a.InvokeId);
            // Sequence and window stand before the service octet and exist only in a segmented
            // message. Decoder::APDU tests the same flag, so the two conditions must change
            // together.
            if (a.SegmentedMessage) {
                write8(a.Sequence);
                write8(a.WindowNumber);
            }
            write8(a.Service);
            break;
        case kUnconfirmedRequest: write8(a.UnconfirmedService); break;
        case kComplexAck:
            write8(a.InvokeId);
            write8(a.Service);
            break;
        // A refused type has already put its first octet into the buffer, so the buffer is of no
        // use after this failure.
        case kSegmentAck: return Fail(ErrorKind::Invalid, "decoded Segmented");
        case kErrorPDU: return Fail(ErrorKind::Invalid, "decoded Error");
        case kRejectPDU: return Fail(ErrorKind::Invalid, "decoded Rejected");
        case kAbortPDU: return Fail(ErrorKind::Invalid, "decoded Aborted");
        default: return Fail(ErrorKind::Invalid, "unknown PDU type: " + std::to_string(a.DataType & 0xF0));
    }
    return result();
}

Result<> Decoder::APDU(encoding::APDU& a) {
    std::uint8_t first = read8();
    a.SegmentedMessage = first & 0x08;
    a.MoreFollows = first & 0x04;
    a.SegmentedResponseAccepted = first & 0x02;
    a.DataType = first & 0xF0;
    // Takes everything left, so the decoder is at its end afterwards and the request body must be
    // decoded from RawData.
    auto rest = [this, &a] {
        if (!err_ && len() > 0) a.RawData = readBytes(static_cast<std::uint32_t>(len()));
    };
    switch (a.DataType) {
        case kConfirmedRequest: {
            std::uint8_t segsApdu = read8();
            a.MaxSegs = decodeMaxSegs(segsApdu);
            a.MaxApdu = decodeMaxApdu(segsApdu);
            a.InvokeId = read8();
            if (a.SegmentedMessage) {
                a.Sequence = read8();
                a.WindowNumber = read8();
            }
            a.Service = read8();
            rest();
            break;
        }
        case kUnconfirmedRequest:
            a.UnconfirmedService = read8();
            rest();
            break;
        case kSimpleAck:
        case kComplexAck:
            a.InvokeId = read8();
            a.Service = read8();
            break;
        case kErrorPDU:
            a.InvokeId = read8();
            a.Service = read8();
            return apduError(a);
        // These types fail once the flags and DataType are set; InvokeId is not filled in.
        case kSegmentAck: return Fail(ErrorKind::Protocol, "Segmented");
        case kRejectPDU: return Fail(ErrorKind::Protocol, "Rejected");
        case kAbortPDU: return Fail(ErrorKind::Protocol, "Aborted");
        default: return Fail(ErrorKind::Protocol, "Unknown PDU type:" + std::to_string(a.DataType));
    }
    return result();
}

Result<> Decoder::apduError(encoding::APDU& a) {
    // Reads the tag without a length, because an opening tag has none. Two layouts are accepted:
    // class and code wrapped in an opening and closing tag, or the bare pair. In the bare octets
    // 91 02 91 20 the first tag announces one octet, giving class 2, and the second gives code 32.
    Tag t = tagNumber();
    if (isOpening(t.meta)) {
        Tag c = tagNumberAndValue();
        a.Error.Class = static_cast<bacerr::ErrorClass>(unsignedValue(c.length));
        Tag e = tagNumberAndValue();
        a.Error.Code = unsignedValue(e.length);
        Tag close = tagNumber();
        if (!err_ && !isClosing(close.meta)) return Fail(ErrorWrongTagType("closing"));
        return {};
    }
    a.Error.Class = static_cast<bacerr::ErrorClass>(unsignedValue(value(t.meta)));
    Tag e = tagNumberAndValue();
    a.Error.Code = unsignedValue(e.length);
    return {};
}

}  // namespace ranvex::internal::bacnet::encoding
