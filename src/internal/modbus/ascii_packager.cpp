/*
 * Writes request units as Modbus ASCII text frames and checks and parses the answers. Encode
 * spells each byte as two hex characters and ends with a check byte that brings the byte sum to
 * zero; Decode reads the same layout back and tests that sum. Verify covers the start and end
 * markers and the slave address, which Decode does not look at, so an answer needs both, Verify
 * first. No state is kept between calls.
 */
#include "internal/modbus/ascii_packager.h"

namespace ranvex::internal::modbus {

namespace {
// A frame without data: colon, two digits each for address, function code and LRC, then CR LF, so
// 1 + 2 + 2 + 2 + 2 = 9.
constexpr std::size_t kMinSize = 9;
// Leaves room for 252 data bytes: 1 + 4 + 504 + 2 + 2 = 513.
constexpr std::size_t kMaxSize = 513;
constexpr char kStart = ':';
constexpr std::string_view kEnd = "\r\n";
constexpr char kHexDigits[] = "0123456789ABCDEF";

void writeHex(Bytes& out, std::uint8_t b) {
    out.push_back(static_cast<std::uint8_t>(kHexDigits[b >> 4]));
    out.push_back(static_cast<std::uint8_t>(kHexDigits[b & 0x0F]));
}

// Returns -1 for a character that is no hex digit; readHex tests for it before combining digits.
int hexValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Two hex digits (either case) at adu[at] and adu[at + 1] into one byte.
Outcome<std::uint8_t> readHex(std::span<const std::uint8_t> adu, std::size_t at) {
    // Both characters are checked for presence and validity first, so the conversion below cannot
    // index past the end or shift a -1.
    for (std::size_t i = at; i < at + 2; ++i) {
        if (i >= adu.size())
            return Fault(Source::Frame, ErrorKind::Protocol, "modbus: hex pair cut short at " + std::to_string(at));
        if (hexValue(adu[i]) < 0)
            return Fault(Source::Frame, ErrorKind::Protocol,
                         "modbus: invalid hex digit '" + std::string(1, static_cast<char>(adu[i])) + "'");
    }
    return static_cast<std::uint8_t>(hexValue(adu[at]) << 4 | hexValue(adu[at + 1]));
}

std::string text(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

// The length rules both Verify and Decode rely on.
Outcome<void> checkLength(std::size_t length) {
    if (length < kMinSize)
        return Fault(Source::Frame, ErrorKind::Protocol,
                     "modbus: response length '" + std::to_string(length) + "' does not meet minimum '" +
                         std::to_string(kMinSize) + "'");
    // The colon is followed by pairs only, CR LF being one of them, so a whole frame has an odd
    // length. The message counts the characters after the colon: a frame of 10 is reported as 9.
    if (length % 2 != 1)
        return Fault(Source::Frame, ErrorKind::Protocol,
                     "modbus: response length '" + std::to_string(length - 1) + "' is not an even number");
    return {};
}

}  // namespace

Outcome<Bytes> asciiPackager::Encode(const ProtocolDataUnit& pdu) {
    const std::size_t length = 1 + 4 + 2 * pdu.Data.size() + 2 + 2;
    if (length > kMaxSize)
        return Fault(Source::Argument, ErrorKind::Invalid,
                     "modbus: length of data '" + std::to_string(length) + "' must not be bigger than '" +
                         std::to_string(kMaxSize) + "'");
    Bytes adu;
    adu.reserve(length);
    adu.push_back(kStart);
    // The sum runs over the raw bytes, not their hex characters, and wraps modulo 256.
    std::uint8_t sum = static_cast<std::uint8_t>(pdu.SlaveId + pdu.FunctionCode);
    writeHex(adu, pdu.SlaveId);
    writeHex(adu, pdu.FunctionCode);
    for (std::uint8_t b : pdu.Data) {
        writeHex(adu, b);
        sum = static_cast<std::uint8_t>(sum + b);
    }
    // The LRC is the two's complement of the sum. Address 1, function 3 and data 00 00 00 0A add
    // up to 0x0E, so F2 is written.
    writeHex(adu, static_cast<std::uint8_t>(-sum));
    adu.insert(adu.end(), kEnd.begin(), kEnd.end());
    return adu;
}

Outcome<void> asciiPackager::Verify(std::span<const std::uint8_t> aduRequest, std::span<const std::uint8_t> aduResponse) {
    const std::size_t length = aduResponse.size();
    // Must come first: the marker checks below index the frame without testing its size.
    if (auto ok = checkLength(length); !ok) return ok;
    if (aduResponse[0] != kStart)
        return Fault(Source::Frame, ErrorKind::Protocol,
                     "modbus: response frame '" + text(aduResponse.first(1)) + "'... is not started with ':'");
    if (text(aduResponse.last(2)) != kEnd)
        return Fault(Source::Frame, ErrorKind::Protocol,
                     "modbus: response frame ...'" + text(aduResponse.last(2)) + "' is not ended with '\r\n'");
    auto responseVal = readHex(aduResponse, 1);
    if (!responseVal) return Fault(responseVal.error());
    auto requestVal = readHex(aduRequest, 1);
    if (!requestVal) return Fault(requestVal.error());
    if (*responseVal != *requestVal)
        return Fault(Source::Frame, ErrorKind::Protocol,
                     "modbus: response slave id '" + std::to_string(*responseVal) + "' does not match request '" +
                         std::to_string(*requestVal) + "'");
    return {};
}

Outcome<ProtocolDataUnit> asciiPackager::Decode(std::span<const std::uint8_t> adu) {
    if (auto ok = checkLength(adu.size()); !ok) return Fault(ok.error());
    auto address = readHex(adu, 1);
    if (!address) return Fault(address.error());
    auto function = readHex(adu, 3);
    if (!function) return Fault(function.error());
    ProtocolDataUnit pdu;
    pdu.FunctionCode = *function;
    // Index of the LRC, four characters before the end. It is odd because the length is, so steps
    // of two from 5 land exactly on it: a length of 17 gives 13 and four data bytes, a length of 9
    // gives 5 and none.
    const std::size_t dataEnd = adu.size() - 4;
    std::uint8_t sum = static_cast<std::uint8_t>(*address + *function);
    for (std::size_t at = 5; at < dataEnd; at += 2) {
        auto b = readHex(adu, at);
        if (!b) return Fault(b.error());
        pdu.Data.push_back(*b);
        sum = static_cast<std::uint8_t>(sum + *b);
    }
    auto lrc = readHex(adu, dataEnd);
    if (!lrc) return Fault(lrc.error());
    // The cast drops the carry of the int addition: 0xF2 + 0x0E is 0x100, which becomes 0 and
    // passes.
    if (static_cast<std::uint8_t>(*lrc + sum) != 0)
        return Fault(Source::Frame, ErrorKind::Protocol,
                     "modbus: response lrc '" + std::to_string(*lrc) + "' does not match expected '" +
                         std::to_string(static_cast<std::uint8_t>(-sum)) + "'");
    return pdu;
}

}  // namespace ranvex::internal::modbus
