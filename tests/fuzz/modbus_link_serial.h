#pragma once

// The serial link harnesses: one pseudo-terminal pair for the whole run, whose
// slave side the handler opens by name and whose master side plays the field
// device. Input layout: modbus_link.h.
#include <pty.h>
#include <termios.h>

#include <memory>
#include <thread>

#include "internal/modbus/client_handler.h"
#include "modbus_link.h"

namespace ranvex::fuzz::link {

constexpr auto kSerialTimeout = 20ms;

struct Pty {
    int master = -1, slave = -1;
    std::string name;
    Pty() {
        char path[128];
        termios raw{};
        cfmakeraw(&raw);
        if (::openpty(&master, &slave, path, &raw, nullptr) != 0) Violation("cannot open a pseudo-terminal");
        name = path;
    }
};

// Runs one input through a handler of framing f kept open on pty for the whole run.
template <class Handler>
int RunSerial(Framing f, Handler& h, const Pty& pty, const std::uint8_t* data, std::size_t size) {
    Case c;
    if (!Parse(data, size, c)) return 0;
    Bytes pdu;
    const bool sendable = RequestPdu(c, f, pdu);
    const Bytes request = Frame(f, c.slave, pdu);
    Drain(pty.master);

    mb::client cl(h);
    std::thread peer;
    using Clock = std::chrono::steady_clock;
    Clock::time_point firstByte = Clock::time_point::max();
    if (sendable) {
        peer = std::thread([&] {
            const Bytes got = ReadExactly(pty.master, request.size(), 5s);
            Check(got == request, "request on the wire", hex(got) + " want " + hex(request));
            PlayAnswer(pty.master, c, kSerialTimeout, 0, SIZE_MAX, &firstByte);
        });
    }
    const auto callStart = Clock::now();
    const auto r = Call(cl, c);
    const auto callEnd = Clock::now();
    if (!sendable) {
        Check(!r && r.error().source == mb::Source::Argument, "an unsendable request was not refused");
        pollfd p{pty.master, POLLIN, 0};
        Check(::poll(&p, 1, 0) == 0, "a refused request reached the line");
        return 0;
    }
    peer.join();
    // The link reads only after its request is out, so an answer begun within one time-out of
    // the call's start reaches it in time; one begun later, or after the call gave up, may not.
    // The late case arises only when the peer's thread is not run for a while.
    const bool peerLate = firstByte != Clock::time_point::max() &&
                          (firstByte - callStart >= kSerialTimeout || firstByte >= callEnd);
    CheckAnswer(f, c, c.Stream(), r, peerLate);
    return 0;
}

// One fuzz input through a handler of type Handler, opened once on one pty for the whole run.
template <class Handler>
int FuzzSerialLink(Framing f, const std::uint8_t* data, std::size_t size) {
    static Pty pty;
    static auto handler = [] {
        auto h = std::make_unique<Handler>(pty.name);
        h->BaudRate = 115200;
        h->Timeout = kSerialTimeout;
        return h;
    }();
    return RunSerial(f, *handler, pty, data, size);
}

}  // namespace ranvex::fuzz::link
