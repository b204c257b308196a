/*
 * Dials TCP connections to numeric addresses and wraps each in a stream whose calls block the
 * calling thread. The dial connects in non-blocking mode, so that poll can watch the timeout and
 * the stop signal, then makes the socket blocking and passes the descriptor to BlockingTcpStream.
 * Reads and writes try the system call first and enter poll only when a deadline is set and the
 * socket would block. The atomic closed_ flag is how Close tells a call running in another thread
 * why it was woken.
 */
#include "platform/net/blocking_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/net/address.h"
#include "platform/net/error_text.h"

namespace ranvex::platform::net {

namespace {

// Any family other than AF_INET6 is read as an IPv4 address. IPv6 gets brackets so that its own
// colons stay apart from the port's, as in "[::1]:80".
std::string endpointText(const sockaddr* a) {
    char ip[INET6_ADDRSTRLEN] = {};
    if (a->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof ip);
        return "[" + std::string(ip) + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    ::inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(v4->sin_port));
}

// Milliseconds left for poll, rounded up so a wait never ends early; -1 without a deadline.
int msLeft(const Deadline& deadline) {
    return deadline ? stop::PollMillisLeft(*deadline) : -1;
}

// Frees the lookup result on every return path. It is handed on by reference, since a copy would
// free the same list twice.
struct AddrInfo {
    addrinfo* list = nullptr;
    ~AddrInfo() {
        if (list) ::freeaddrinfo(list);
    }
};

bool lookupNumeric(const std::string& address, AddrInfo& found) {
    std::string host, port;
    if (!SplitAddress(address, host, port) || host.empty()) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    return ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found.list) == 0 && found.list;
}

// Reads and writes block on the socket itself; with a deadline they wait in poll first.
// Close only shuts the socket down (a blocked call wakes and fails); the descriptor goes
// with the stream, so no call ever uses a descriptor number taken over by another socket.
class BlockingTcpStream final : public Stream {
public:
    // Takes over fd, which must be in blocking mode: without a deadline, EAGAIN would be reported
    // as a failure instead of waited out.
    BlockingTcpStream(int fd, std::string local, std::string remote)
        : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}
    ~BlockingTcpStream() override { ::close(fd_); }

    Result<std::size_t> ReadSome(std::span<std::uint8_t> buf, Deadline deadline) override {
        auto n = readSome(buf, deadline);
        if (!n) return Fail(ReadFailure(std::move(n.error()), false));
        return n;
    }

    Result<void> ReadFull(std::span<std::uint8_t> buf, Deadline deadline) override {
        // The deadline is a point in time, so all the pieces of one read share a single limit.
        return ReadFullWith(buf, [&](std::span<std::uint8_t> rest) { return readSome(rest, deadline); });
    }

    Result<void> WriteAll(std::span<const std::uint8_t> data, Deadline deadline) override {
        // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error instead of a
        // SIGPIPE, which would end the process by default. MSG_DONTWAIT applies to this call alone
        // and leaves the socket blocking for calls without a deadline.
        const int flags = MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0);
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, flags);
            // errno is saved before another call can change it. closed_ is looked at before the
            // result, so that the failure caused by Close's shutdown is reported as Closed and not
            // as a write error.
            const int e = errno;
            if (closed_.load()) return Fail(ErrorKind::Closed, op("write") + ": use of closed network connection");
            if (n >= 0) {
                // A send may take only a part: if 4000 of 10000 bytes went out, the next round
                // sends the remaining 6000. After a failure the bytes already accepted stay sent,
                // and their count is not returned.
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (e == EINTR) continue;
            if (deadline && (e == EAGAIN || e == EWOULDBLOCK)) {
                if (!wait(POLLOUT, deadline)) return Fail(ErrorKind::Timeout, op("write") + ": i/o timeout");
                continue;
            }
            return Fail(ErrorKind::Write, op("write") + ": " + ErrnoText(e));
        }
        return {};
    }

    void Close() override {
        // The flag is set before the shutdown, so a call woken by it already sees closed_.
        // Repeated calls do nothing.
        if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    }
    bool IsClosed() const override { return closed_.load(); }
    const std::string& LocalAddress() const override { return local_; }
    const std::string& RemoteAddress() const override { return remote_; }

private:
    // The peer's end of the stream is ErrorKind::Eof here.
    Result<std::size_t> readSome(std::span<std::uint8_t> buf, Deadline deadline) {
        const int flags = deadline ? MSG_DONTWAIT : 0;
        for (;;) {
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), flags);
            const int e = errno;
            // Comes before the tests of n because a local shutdown makes recv return 0, which
            // would otherwise pass for the peer's end of stream.
            if (closed_.load()) return Fail(ErrorKind::Closed, op("read") + ": use of closed network connection");
            if (n > 0) return static_cast<std::size_t>(n);
            if (n == 0) return Fail(ErrorKind::Eof, "EOF");
            if (e == EINTR) continue;
            if (deadline && (e == EAGAIN || e == EWOULDBLOCK)) {
                if (!wait(POLLIN, deadline)) return Fail(ErrorKind::Timeout, op("read") + ": i/o timeout");
                continue;
            }
            return Fail(ErrorKind::Read, op("read") + ": " + ErrnoText(e));
        }
    }

    std::string op(const char* what) const { return std::string(what) + " tcp " + local_ + "->" + remote_; }
    // False once the deadline passed with the socket not ready; a poll failure is left to the call.
    bool wait(short events, const Deadline& deadline) const {
        pollfd p{fd_, events, 0};
        for (;;) {
            switch (stop::PollWith(p, nullptr, msLeft(deadline))) {
                case stop::PollResult::TimedOut:
                    // A wait that ended before the deadline goes on with the time left.
                    // Dereferencing is valid because callers wait only when a deadline is set.
                    if (Clock::now() >= *deadline) return false;
                    continue;
                default:
                    return true;
            }
        }
    }

    const int fd_;
    const std::string local_, remote_;
    std::atomic<bool> closed_{false};
};

}  // namespace

bool IsNumericAddress(const std::string& address) {
    AddrInfo found;
    return lookupNumeric(address, found);
}

Result<std::unique_ptr<Stream>> DialBlockingTcp(const std::string& address, std::chrono::milliseconds timeout,
                                                const stop::StopSignal* stop) {
    AddrInfo found;
    if (!lookupNumeric(address, found)) return Fail(ErrorKind::Invalid, "dial tcp " + address + ": not a numeric address");
    // Only the first lookup result is dialled.
    const std::string remote = endpointText(found.list->ai_addr);
    const std::string what = "dial tcp " + remote;
    if (stop && stop->Fired()) return Fail(ErrorKind::Closed, what + ": dial cancelled");
    // Non-blocking, so that connect returns at once and the wait can be bounded and cancelled. The
    // flag is cleared after connecting, as the stream relies on a blocking socket.
    const int fd = ::socket(found.list->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(ErrorKind::Connect, what + ": socket: " + ErrnoText(errno));
    // Closes the socket on each failure return below, until fd is set to -1.
    struct Owned {
        int fd;
        ~Owned() {
            if (fd >= 0) ::close(fd);
        }
    } owned{fd};
    int err = ::connect(fd, found.list->ai_addr, found.list->ai_addrlen) == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // A timeout of zero or less waits without limit. Longer ones are capped at 1 << 30 ms,
        // about 12 days, to fit poll's int.
        const int ms = timeout.count() > 0 ? static_cast<int>(std::min<long long>(timeout.count(), 1 << 30)) : -1;
        switch (stop::PollWith(p, stop, ms)) {
            case stop::PollResult::Stopped:
                return Fail(ErrorKind::Closed, what + ": dial cancelled");
            case stop::PollResult::TimedOut:
                return Fail(ErrorKind::Timeout, what + ": i/o timeout");
            case stop::PollResult::Failed:
                return Fail(ErrorKind::Connect, what + ": " + ErrnoText(errno));
            case stop::PollResult::Ready:
                break;
        }
        // Ready means only that the attempt has ended. SO_ERROR tells how, replacing EINPROGRESS
        // in err with 0 or with the cause, such as ECONNREFUSED.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    }
    if (err != 0) return Fail(ErrorKind::Connect, what + ": " + ErrnoText(err));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Turns off Nagle's algorithm, so small writes are not held back while earlier data awaits
    // acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    std::string localText;
    // The local address serves only for texts, so a failure here leaves it empty and the dial
    // still succeeds.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) localText = endpointText(reinterpret_cast<sockaddr*>(&local));
    // The stream owns the descriptor from here on; otherwise owned would close it on return.
    owned.fd = -1;
    return std::unique_ptr<Stream>(std::make_unique<BlockingTcpStream>(fd, std::move(localText), remote));
}

}  // namespace ranvex::platform::net
