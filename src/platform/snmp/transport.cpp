/*
 * Gives net-snmp a transport whose socket was opened here instead of by the library. ConnectSocket
 * resolves the host and tries its addresses until one connects, and MakeTransport then wraps that
 * descriptor in a netsnmp_transport filled with the four callbacks above them. From then on the
 * library reaches the socket through those callbacks, which keep no state beyond the transport
 * itself: sock for the descriptor and data for the agent's name.
 */
#include "platform/snmp/transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <net-snmp/library/snmpTCPDomain.h>
#include <net-snmp/library/snmpUDPDomain.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/stop/stop_signal.h"

namespace ranvex::platform::snmp {

namespace {

// The socket is connected, so there is no peer address to hand back and opaque stays null. With
// nothing to read the call returns -1 at once instead of blocking, so waiting for input belongs to
// the caller.
int transportRecv(netsnmp_transport* t, void* buf, int size, void** opaque, int* olength) {
    *opaque = nullptr;
    *olength = 0;
    while (true) {
        ssize_t n = ::recv(t->sock, buf, static_cast<std::size_t>(size), MSG_DONTWAIT);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return -1;
    }
}

// A datagram goes out in one send, while a stream may take a message in pieces, so done counts the
// bytes accepted so far. The one-second deadline covers the whole message, not each wait.
// MSG_NOSIGNAL turns a stream closed by the peer into an error return; without it SIGPIPE could
// end the process.
int transportSend(netsnmp_transport* t, const void* buf, int size, void**, int*) {
    const auto* p = static_cast<const char*>(buf);
    int done = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (done < size) {
        ssize_t n = ::send(t->sock, p + done, static_cast<std::size_t>(size - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            done += static_cast<int>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        // A stream whose send buffer is full: a short wait, never an unbounded one.
        pollfd pfd{t->sock, POLLOUT, 0};
        if (::poll(&pfd, 1, stop::PollMillisLeft(deadline)) <= 0) return -1;
    }
    return done;
}

int transportClose(netsnmp_transport* t) {
    if (t->sock >= 0) ::close(t->sock);
    // Marks the descriptor as gone, so a second close cannot hit a number the system has since
    // reused.
    t->sock = -1;
    return 0;
}

// The library frees the returned text, hence a fresh copy each time.
char* transportFormat(netsnmp_transport* t, const void*, int) {
    return strdup(t->data ? static_cast<const char*>(t->data) : "");
}

}  // namespace

Result<int> ConnectSocket(const Settings& s, const std::string& what) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = s.tcp ? SOCK_STREAM : SOCK_DGRAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    const std::string port = std::to_string(s.port);
    int rc = ::getaddrinfo(s.host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return Fail(ErrorKind::Connect, what + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
    // One deadline is shared by all the addresses: with a time-out of 1000 ms, a first address
    // that refuses after 200 ms leaves about 800 ms for the rest.
    const auto deadline = std::chrono::steady_clock::now() + std::max(s.timeout, std::chrono::milliseconds(1));
    Error last{ErrorKind::Connect, what + ": no address"};
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last = Error{ErrorKind::Connect, what + ": " + std::strerror(errno)};
            continue;
        }
        // A datagram connect only records the peer and finishes here; a stream usually reports
        // EINPROGRESS and is waited for below.
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
        if (errno != EINPROGRESS) {
            last = Error{ErrorKind::Connect, what + ": " + std::strerror(errno)};
            ::close(fd);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        int prc;
        do prc = ::poll(&p, 1, stop::PollMillisLeft(deadline));
        while (prc < 0 && errno == EINTR);
        // The shared deadline has run out, so the remaining addresses are not tried.
        if (prc == 0) {
            ::close(fd);
            return Fail(ErrorKind::Timeout, what + ": i/o timeout");
        }
        // Writable means only that the connect has ended, well or badly; SO_ERROR tells which. If
        // poll itself failed, its errno takes that place.
        int soErr = prc < 0 ? errno : 0;
        socklen_t len = sizeof soErr;
        if (prc > 0) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr != 0) {
            last = Error{ErrorKind::Connect, what + ": " + std::strerror(soErr)};
            ::close(fd);
            continue;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    return Fail(last);
}


netsnmp_transport* MakeTransport(const Settings& s, int fd, const std::string& what) {
    // Zeroed memory leaves the callbacks not set below null.
    auto* t = static_cast<netsnmp_transport*>(calloc(1, sizeof(netsnmp_transport)));
    if (!t) {
        ::close(fd);
        return nullptr;
    }
    t->domain = s.tcp ? netsnmp_snmpTCPDomain : netsnmpUDPDomain;
    t->domain_length = s.tcp ? 8 : static_cast<int>(netsnmpUDPDomain_len);
    t->sock = fd;
    t->flags = s.tcp ? NETSNMP_TRANSPORT_FLAG_STREAM : 0;
    t->msgMaxSize = s.tcp ? 0x7fffffff : 65535;
    t->data = strdup(what.c_str());
    t->data_length = static_cast<int>(what.size() + 1);
    t->f_recv = transportRecv;
    t->f_send = transportSend;
    t->f_close = transportClose;
    t->f_fmtaddr = transportFormat;
    return t;
}

}  // namespace ranvex::platform::snmp
