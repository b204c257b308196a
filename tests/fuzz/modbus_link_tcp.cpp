// Modbus TCP link: one request of the client through TCPClientHandler to a
// loopback peer that answers with the input's bytes, in chunks with pauses, then
// closes the connection or keeps it open; optionally a second request on the
// same connection. Input layout: modbus_link.h.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <optional>
#include <thread>

#include "internal/modbus/client_handler.h"
#include "modbus_link.h"

namespace {

using namespace ranvex::fuzz::link;

constexpr auto kTimeout = 100ms;

// A listener on 127.0.0.1, kept for the whole run.
struct Listener {
    int fd = -1;
    std::string address;
    Listener() {
        std::signal(SIGPIPE, SIG_IGN);  // the peer writes on after the client has closed
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            Violation("cannot listen on 127.0.0.1");
        address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
    bool Pending() const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
};

// The second request's answer: it may come from anywhere in what the peer sent
// (what the first exchange left unread is read next), but only from a frame of
// the second transaction.
void CheckSecond(const Case& c, const Bytes& first, const Bytes& second, const mb::Outcome<Bytes>& r1,
                 const mb::Outcome<Bytes>& r2) {
    Bytes all = first;
    all.insert(all.end(), second.begin(), second.end());
    if (r2) {
        for (std::size_t from = 0; from < all.size(); ++from)
            for (std::size_t len = 8; len <= std::min<std::size_t>(260, all.size() - from); ++len) {
                Bytes pdu, want;
                if (ReadFrame(Framing::Tcp, std::span(all).subspan(from, len), c.slave, pdu, 2) &&
                    Payload(c, pdu, want) && want == *r2)
                    return;
            }
        Violation("second answer taken from no frame of its transaction", hex(*r2) + " stream " + hex(all));
    }
    Check(r2.error().source != mb::Source::Argument, "a sendable second request was refused", r2.error().message);
    // The first answer taken whole and the second sound: it must be taken too.
    Bytes pdu, want;
    bool late = false;
    for (std::size_t i = c.split; i < c.chunks.size(); ++i) late |= c.chunks[i].beyondTimeout;
    if (r1 && ReadFrame(Framing::Tcp, first, c.slave, pdu) && ReadFrame(Framing::Tcp, second, c.slave, pdu, 2) &&
        Payload(c, pdu, want) && second.size() <= 260 && !late)
        Check(r2.error().kind == ranvex::ErrorKind::Timeout, "a sound second answer was refused",
              r2.error().message + " stream " + hex(second));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Listener listener;
    Case c;
    if (!Parse(data, size, c)) return 0;
    Bytes pdu;
    const bool sendable = RequestPdu(c, Framing::Tcp, pdu);
    const Bytes request = Frame(Framing::Tcp, c.slave, pdu);

    // A fresh handler: its first request carries transaction id 1.
    mb::TCPClientHandler h(listener.address);
    h.Timeout = kTimeout;
    mb::client cl(h);

    const bool twice = (data[6] & 4) && c.split != SIZE_MAX;
    const Bytes second = Frame(Framing::Tcp, c.slave, pdu, 2);
    std::thread peer;
    if (sendable) {
        peer = std::thread([&] {
            pollfd p{listener.fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) Violation("the client did not connect");
            const int conn = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) Violation("accept failed");
            const Bytes got = ReadExactly(conn, request.size(), 5s);
            Check(got == request, "request on the wire", hex(got) + " want " + hex(request));
            PlayAnswer(conn, c, kTimeout, 0, c.split);
            if (twice) {
                const Bytes again = ReadExactly(conn, second.size(), 5s);
                Check(again == second, "second request on the wire", hex(again) + " want " + hex(second));
                PlayAnswer(conn, c, kTimeout, c.split);
            }
            // Kept open: held until the client closes it, so a short answer ends in its time-out.
            if (c.keepOpen) (void)ReadExactly(conn, 1, 5s);
            ::close(conn);
        });
    }
    const auto r = Call(cl, c);
    if (!sendable) {
        Check(!r && r.error().source == mb::Source::Argument, "an unsendable request was not refused");
        Check(!listener.Pending(), "a refused request opened a connection");
        return 0;
    }
    std::optional<mb::Outcome<Bytes>> r2;
    if (twice) r2 = Call(cl, c);
    (void)h.Close();
    peer.join();
    CheckAnswer(Framing::Tcp, c, c.Stream(0, c.split), r);
    if (twice) CheckSecond(c, c.Stream(0, c.split), c.Stream(c.split), r, *r2);
    return 0;
}
