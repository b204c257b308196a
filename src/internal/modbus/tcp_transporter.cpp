/*
 * Carries one Modbus TCP exchange at a time over a connection that is dialled on demand and
 * dropped after idleness. Send holds mu from connecting to cutting the answer out of the stream,
 * so requests of several threads never interleave. Bytes pass from the socket into held, and one
 * frame is taken from its front; the rest stays for the next Send. Matching an answer to its
 * request is left to the caller.
 */
#include "internal/modbus/tcp_transporter.h"

#include <cstring>

namespace ranvex::internal::modbus {

namespace {
constexpr std::size_t kHeaderSize = 7;
constexpr std::uint16_t kMaxLength = 254;

Failure netFailure(const platform::Error& e) { return Failure(Source::Network, e); }
}  // namespace

tcpTransporter::~tcpTransporter() = default;

Outcome<void> tcpTransporter::connectLocked() {
    if (conn) return {};
    auto c = platform::net::Conn::Dial(Address, Timeout, Stop);
    if (!c) return Fault(netFailure(c.error()));
    conn = std::move(*c);
    // Leftover bytes belong to the previous stream. closeIdle does not clear them, so this reset
    // keeps them out of the new one.
    heldCount = 0;
    return {};
}

Outcome<void> tcpTransporter::Connect() {
    std::lock_guard lock(mu);
    return connectLocked();
}

Outcome<void> tcpTransporter::Close() {
    std::lock_guard lock(mu);
    if (!conn) return {};
    auto r = conn->Close();
    // Dropped even when closing failed, so the next Connect or Send dials again.
    conn.reset();
    heldCount = 0;
    if (!r) return Fault(netFailure(r.error()));
    return {};
}

// Asks for the missing bytes but offers all the free room in held, so one read may bring more than
// need.
Outcome<void> tcpTransporter::fill(std::size_t need, std::size_t frameHeld) {
    if (heldCount >= need) return {};
    auto r = conn->ReadAtLeast(std::span(held).subspan(heldCount), need - heldCount, frameHeld);
    if (!r) {
        heldCount = 0;  // what was read of the frame is gone, as from the socket
        return Fault(netFailure(r.error()));
    }
    heldCount += *r;
    return {};
}

void tcpTransporter::flush() {
    // Whatever is already waiting is dropped; nothing is waited for.
    heldCount = 0;
    conn->SetReadDeadline(platform::net::Clock::now());
    (void)conn->Read(held);
}

Outcome<Bytes> tcpTransporter::Send(std::span<const std::uint8_t> aduRequest) {
    std::lock_guard lock(mu);
    if (auto c = connectLocked(); !c) return Fault(c.error());
    // Idleness is counted from the start of an exchange, not from its answer.
    lastActivity = std::chrono::steady_clock::now();
    startCloseTimer();

    if (Timeout.count() > 0)
        conn->SetDeadline(lastActivity + Timeout);
    else
        conn->SetDeadline(std::nullopt);

    if (Logger) Logger(LogLevel::Info, "modbus: sending " + HexDump(aduRequest));
    if (auto w = conn->Write(aduRequest); !w) return Fault(netFailure(w.error()));
    if (Meanwhile) {
        const auto before = std::chrono::steady_clock::now();
        // Runs with mu held, so it must not call Send, Connect or Close of this link: the mutex is
        // not recursive. With a Timeout of 1000 ms and 300 ms spent here, the answer may arrive
        // until 1300 ms after lastActivity.
        Meanwhile();
        if (Timeout.count() > 0) conn->SetReadDeadline(lastActivity + Timeout + (std::chrono::steady_clock::now() - before));
    }

    // The answer is rarely there yet: wait for it first rather than try a read that fails.
    if (heldCount == 0) {
        if (auto w = conn->WaitReadable(); !w) return Fault(netFailure(w.error()));
    }
    if (auto r = fill(kHeaderSize, heldCount); !r) return Fault(r.error());
    const std::uint16_t length = static_cast<std::uint16_t>(held[4] << 8 | held[5]);
    if (length == 0) {
        flush();
        return Fault(Source::Frame, ErrorKind::Protocol, "modbus: length in response header '0' must not be zero");
    }
    if (length > kMaxLength) {
        flush();
        return Fault(Source::Frame, ErrorKind::Protocol,
                     "modbus: length in response header '" + std::to_string(length) + "' must not greater than '" +
                         std::to_string(kMaxLength) + "'");
    }
    // The length counts from the unit id, the last header byte: 6 gives 12 bytes, and the maximum
    // 254 gives 260, half of held. A length of 1 passes as a bare header.
    const std::size_t frame = kHeaderSize - 1 + length;
    if (auto r = fill(frame, heldCount - kHeaderSize); !r) return Fault(r.error());
    Bytes response(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(frame));
    // The ranges may overlap, hence memmove: with 30 bytes held and a frame of 12, the last 18
    // move to the front.
    std::memmove(held.data(), held.data() + frame, heldCount - frame);
    heldCount -= frame;
    if (Logger) Logger(LogLevel::Info, "modbus: received " + HexDump(response));
    return response;
}

void tcpTransporter::startCloseTimer() {
    if (IdleTimeout.count() <= 0) return;
    closeTimer.Arm(IdleTimeout, [this] { closeIdle(); });
}

void tcpTransporter::closeIdle() {
    std::lock_guard lock(mu);
    if (IdleTimeout.count() <= 0 || !conn) return;
    // A timer that fired while a Send held mu sees that Send's lastActivity here, so a link used
    // again in the meantime stays open.
    auto idle = std::chrono::steady_clock::now() - lastActivity;
    if (idle >= IdleTimeout) {
        if (Logger) Logger(LogLevel::Error, "modbus: " + platform::stop::IdleCloseNotice(idle));
        (void)conn->Close();
        conn.reset();
    }
}

}  // namespace ranvex::internal::modbus
