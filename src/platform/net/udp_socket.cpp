#include "platform/net/udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/net/error_text.h"
#include "platform/stop/stop_signal.h"

namespace ranvex::platform::net {

namespace {

}  // namespace

// Calls take the descriptor for their duration (users); Close shuts the socket down, which
// wakes a blocked call, and closes the descriptor once the last call has left it.
struct UdpSocket::Impl {
    Impl(int f, std::uint16_t p) : fd(f), port(p), what("udp 0.0.0.0:" + std::to_string(p)) {}

    mutable std::mutex mu;
    std::condition_variable idle;
    bool closed = false;  // guarded by mu
    int users = 0;        // guarded by mu: calls using fd
    int fd;               // closed once closed and no call uses it
    const std::uint16_t port;
    const std::string what;

    // The descriptor for one call, or -1 once closed.
    int enter() {
        std::lock_guard lock(mu);
        if (closed) return -1;
        ++users;
        return fd;
    }
    void leave() {
        std::lock_guard lock(mu);
        if (--users == 0 && closed) idle.notify_all();
    }
    bool isClosed() const {
        std::lock_guard lock(mu);
        return closed;
    }
    // Waits for events on fd until the deadline: false once it passed.
    bool wait(int fd, short events, const Clock::time_point& deadline) const {
        for (;;) {
            pollfd p{fd, events, 0};
            const int n = ::poll(&p, 1, stop::PollMillisLeft(deadline));
            if (n > 0) return true;
            if (n == 0) {
                if (Clock::now() >= deadline) return false;
                continue;
            }
            if (errno != EINTR) return true;  // the call itself reports the failure
        }
    }
};

namespace {

struct Use {
    UdpSocket::Impl& impl;
    ~Use() { impl.leave(); }
};

}  // namespace

UdpSocket::UdpSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<UdpSocket>> UdpSocket::Bind(std::uint16_t port) {
    const std::string shown = "listen udp :" + std::to_string(port);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(ErrorKind::Io, shown + ": socket: " + ErrnoText(errno));
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        const int e = errno;
        ::close(fd);
        return Fail(ErrorKind::Io, shown + ": setsockopt: " + ErrnoText(e));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int e = errno;
        ::close(fd);
        return Fail(ErrorKind::Io, shown + ": bind: " + ErrnoText(e));
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return std::unique_ptr<UdpSocket>(new UdpSocket(std::make_unique<Impl>(fd, ntohs(a.sin_port))));
}

UdpSocket::~UdpSocket() { Close(); }

std::uint16_t UdpSocket::LocalPort() const { return impl_->port; }

bool UdpSocket::IsClosed() const { return impl_->isClosed(); }

void UdpSocket::Close() {
    std::unique_lock lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    ::shutdown(impl_->fd, SHUT_RDWR);  // wakes a receive blocked on the socket; a send in flight fails
    impl_->idle.wait(lock, [&] { return impl_->users == 0; });
    ::close(impl_->fd);
    impl_->fd = -1;
}

Result<void> UdpSocket::SendTo(const Ipv4& ip, std::uint16_t port, std::span<const std::uint8_t> data, Deadline deadline) {
    const auto what = [&] { return "write " + impl_->what + "->" + ip.String() + ":" + std::to_string(port); };
    const auto closedError = [&] { return Fail(ErrorKind::Closed, what() + ": use of closed network connection"); };
    const int fd = impl_->enter();
    if (fd < 0) return closedError();
    Use use{*impl_};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(ip.ToUint());
    const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
    for (;;) {
        const ssize_t n = ::sendto(fd, data.data(), data.size(), flags, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (n >= 0) return {};
        const int e = errno;
        if (impl_->isClosed()) return closedError();
        if (e == EINTR) continue;
        if (deadline && (e == EAGAIN || e == EWOULDBLOCK)) {
            if (!impl_->wait(fd, POLLOUT, *deadline)) return Fail(ErrorKind::Timeout, what() + ": i/o timeout");
            continue;
        }
        return Fail(ErrorKind::Write, what() + ": " + ErrnoText(e));
    }
}

Result<UdpSocket::Datagram> UdpSocket::ReceiveFrom(std::span<std::uint8_t> buf, Deadline deadline) {
    const auto what = [&] { return "read " + impl_->what; };
    const auto closedError = [&] { return Fail(ErrorKind::Closed, what() + ": use of closed network connection"); };
    const int fd = impl_->enter();
    if (fd < 0) return closedError();
    Use use{*impl_};
    const int flags = MSG_TRUNC | (deadline ? MSG_DONTWAIT : 0);
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), flags, reinterpret_cast<sockaddr*>(&from), &fromLen);
        const int e = errno;
        if (impl_->isClosed()) return closedError();
        if (n >= 0) {
            Datagram d;
            d.Size = std::min(buf.size(), static_cast<std::size_t>(n));
            d.Truncated = static_cast<std::size_t>(n) > buf.size();
            d.FromIp = Ipv4::FromUint(ntohl(from.sin_addr.s_addr));
            d.FromPort = ntohs(from.sin_port);
            return d;
        }
        // A port-unreachable report for an earlier send is no failure of this socket.
        if (e == EINTR || e == ECONNREFUSED) continue;
        if (deadline && (e == EAGAIN || e == EWOULDBLOCK)) {
            // Nothing is taken before the datagram is there, so a time-out loses nothing.
            if (!impl_->wait(fd, POLLIN, *deadline)) return Fail(ErrorKind::Timeout, what() + ": i/o timeout");
            continue;
        }
        return Fail(ErrorKind::Read, what() + ": " + ErrnoText(e));
    }
}

}  // namespace ranvex::platform::net
