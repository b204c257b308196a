/*
 * Sends request frames over a serial line and collects the answers, for RTU and ASCII framing.
 * Each Send holds the port's lock while it begins the exchange, discards stale input, writes the
 * request and reads the answer. RTU frames have no end marker, so that side derives the answer's
 * length from the request; the ASCII side reads until CR LF or a time-out. Frames are returned
 * without checking address or checksum, and port errors are marked as coming from the serial
 * source.
 */
#include "internal/modbus/serial_transporter.h"

#include <thread>

namespace ranvex::internal::modbus {

namespace {

constexpr std::size_t kRtuBufferSize = 256;
constexpr std::size_t kRtuMinSize = 4;
// Address, function code, exception code and two CRC bytes.
constexpr std::size_t kRtuExceptionSize = 5;
constexpr std::size_t kAsciiBufferSize = 513;

Failure serialFailure(const platform::Error& e) { return Failure(Source::Serial, e); }

}  // namespace

std::string HexDump(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// Expects mu to be held already, as do closeLocked and beginLocked.
Outcome<void> serialPort::connectLocked() {
    if (auto r = openLocked(); !r) return Fault(serialFailure(r.error()));
    return {};
}

Outcome<void> serialPort::closeLocked() {
    if (auto r = Line::closeLocked(); !r) return Fault(serialFailure(r.error()));
    return {};
}

Outcome<void> serialPort::beginLocked() {
    // Stays empty when there is no logger or no idle timeout.
    IdleNotice notice;
    // A copy of the logger: the notice may run while this port is being destroyed.
    if (Logger && IdleTimeout.count() > 0)
        notice = [logger = Logger](const std::string& n) { logger(LogLevel::Error, "modbus: " + n); };
    if (auto r = beginExchangeLocked(std::move(notice)); !r) return Fault(serialFailure(r.error()));
    return {};
}

void serialPort::logInfo(const std::string& prefix, std::span<const std::uint8_t> frame) const {
    // Calling an empty std::function would throw, hence the test.
    if (Logger) Logger(LogLevel::Info, prefix + HexDump(frame));
}

// May return more than min, since each read is offered all the remaining buffer. A read of zero
// bytes counts as a time-out, even if part of the answer has already arrived.
Outcome<std::size_t> ReadAtLeast(const ReadFunc& read, std::span<std::uint8_t> buf, std::size_t min) {
    if (buf.size() < min) return Fault(Source::Serial, ErrorKind::Invalid, "short buffer");
    std::size_t n = 0;
    while (n < min) {
        auto got = read(buf.subspan(n));
        if (!got) return Fault(serialFailure(got.error()));
        if (*got == 0) return Fault(Source::Serial, ErrorKind::Timeout, "serial: timeout");
        n += *got;
    }
    return n;
}

// Works from the request alone. A read answer has five fixed bytes (address, function code, byte
// count, CRC) plus its data: 10 coils give 5 + 2 = 7, three registers give 5 + 6 = 11. Unknown
// codes get the minimum.
std::size_t RTUResponseLength(std::span<const std::uint8_t> adu) {
    if (adu.size() < 2) return kRtuMinSize;
    // Bytes 4 and 5 hold the quantity for the codes that use q below; a shorter request counts as
    // 0.
    const std::size_t q = adu.size() >= 6 ? static_cast<std::size_t>(adu[4] << 8 | adu[5]) : 0;
    switch (adu[1]) {
        case 1:
        case 2: return 5 + (q + 7) / 8;
        case 3:
        case 4:
        case 23: return 5 + 2 * q;
        case 5:
        case 6:
        case 15:
        case 16: return 8;
        case 22: return 10;
        default: return kRtuMinSize;
    }
}

std::chrono::microseconds RTUTransmissionDelay(int baudRate, std::size_t requestLength, std::size_t responseLength) {
    // Microseconds per character and per frame gap, fixed above 19200 baud and for a rate that is
    // not positive.
    long long characterDelay = 750, frameDelay = 1750;
    if (baudRate > 0 && baudRate <= 19200) {
        characterDelay = 15000000 / baudRate;
        frameDelay = 35000000 / baudRate;
    }
    return std::chrono::microseconds(frameDelay +
                                     static_cast<long long>(requestLength + responseLength) * characterDelay);
}

Outcome<void> rtuSerialTransporter::Connect() {
    std::lock_guard lock(mu);
    return connectLocked();
}

Outcome<void> rtuSerialTransporter::Close() {
    std::lock_guard lock(mu);
    return closeLocked();
}

Outcome<Bytes> rtuSerialTransporter::Send(std::span<const std::uint8_t> aduRequest) {
    // Held for the whole exchange so an idle close or a Close from another
    // thread cannot take the port away mid-read.
    std::lock_guard lock(mu);
    if (auto c = beginLocked(); !c) return Fault(c.error());

    logInfo("modbus: sending ", aduRequest);
    // A late answer to an earlier, timed-out request must not pass for this one's.
    (void)port->FlushInput();
    if (auto w = port->Write(aduRequest); !w) return Fault(serialFailure(w.error()));

    const std::uint8_t function = aduRequest.size() > 1 ? aduRequest[1] : 0;
    const std::size_t expected = RTUResponseLength(aduRequest);
    // Allows for both frames' time on the line before reading starts.
    std::this_thread::sleep_for(RTUTransmissionDelay(BaudRate, aduRequest.size(), expected));

    std::uint8_t data[kRtuBufferSize];
    auto readPort = [this](std::span<std::uint8_t> b) { return port->Read(b); };
    // Asks for the minimum only: an exception answer is five bytes long, so waiting for the full
    // expected length would end in a time-out.
    auto got = ReadAtLeast(readPort, data, kRtuMinSize);
    if (!got) return Fault(got.error());
    std::size_t n = *got;
    if (data[1] == function) {
        // Skipped if the first read already brought everything. The upper bound keeps the second
        // read inside the buffer; 125 registers need 255 bytes and fit.
        if (n < expected && expected > kRtuMinSize && expected <= kRtuBufferSize) {
            auto more = ReadAtLeast(readPort, std::span(data + n, expected - n), expected - n);
            if (!more) return Fault(more.error());
            n += *more;
        }
    } else if (data[1] == (function | 0x80)) {
        // An exception sets the high bit, so 3 comes back as 0x83. An answer with neither code is
        // returned as read, and the later checks decide on it.
        if (n < kRtuExceptionSize) {
            auto more = ReadAtLeast(readPort, std::span(data + n, kRtuExceptionSize - n), kRtuExceptionSize - n);
            if (!more) return Fault(more.error());
            n += *more;
        }
    }
    Bytes response(data, data + n);
    logInfo("modbus: received ", response);
    return response;
}

Outcome<void> asciiSerialTransporter::Connect() {
    std::lock_guard lock(mu);
    return connectLocked();
}

Outcome<void> asciiSerialTransporter::Close() {
    std::lock_guard lock(mu);
    return closeLocked();
}

Outcome<Bytes> asciiSerialTransporter::Send(std::span<const std::uint8_t> aduRequest) {
    std::lock_guard lock(mu);
    if (auto c = beginLocked(); !c) return Fault(c.error());

    logInfo("modbus: sending ", aduRequest);
    (void)port->FlushInput();
    if (auto w = port->Write(aduRequest); !w) return Fault(serialFailure(w.error()));

    std::uint8_t data[kAsciiBufferSize];
    std::size_t n = 0;
    // A full buffer ends the loop too, so the port is not asked to read into an empty span.
    while (n < kAsciiBufferSize) {
        auto got = port->Read(std::span(data + n, kAsciiBufferSize - n));
        if (!got) return Fault(serialFailure(got.error()));
        if (*got == 0) break;  // time-out: whatever arrived is the answer
        n += *got;
        // Tested on the collected bytes, so CR and LF are recognised even when they arrive in
        // separate reads.
        if (n >= 4 && data[n - 2] == '\r' && data[n - 1] == '\n') break;
    }
    // Empty if nothing arrived before the time-out; the ASCII Verify then refuses it as too short.
    Bytes response(data, data + n);
    logInfo("modbus: received ", response);
    return response;
}

}  // namespace ranvex::internal::modbus
