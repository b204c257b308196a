/*
 * Opens TCP client connections and moves bytes over non-blocking sockets, with waits bounded by a
 * deadline and a stop signal. Dial resolves the address and tries the results in turn until one
 * connects, all under one deadline. Reads and writes try the system call first, go to waitFor only
 * when it would block, and then try again. Read and ReadAtLeast share readSome and pass its errors
 * through ReadFailure. Close sets fd_ to -1, the mark by which later calls see that the descriptor
 * is gone.
 */
#include "platform/net/tcp_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/address.h"
#include "platform/net/error_text.h"

namespace ranvex::platform::net {

namespace {

// A family other than AF_INET is read as sockaddr_in6. IPv6 hosts get brackets so that the port's
// colon stands apart, as in [::1]:80.
std::string endpointText(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = {0};
    int port = 0;
    if (sa->sa_family == AF_INET) {
        auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Connects one resolved address; the socket is non-blocking afterwards.
Result<int> connectOne(const addrinfo* ai, std::optional<Clock::time_point> deadline, const std::string& what,
                       const stop::StopSignal* stop) {
    // Non-blocking from the start, so that connect, recv and send return at once and the waiting
    // is done in poll, where the deadline and the stop signal can end it.
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return Fail(ErrorKind::Connect, what + ": " + std::strerror(errno));
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    // EINPROGRESS means the handshake goes on in the background; other errors are final for this
    // address.
    if (errno != EINPROGRESS) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return Fail(ErrorKind::Connect, what + ": " + std::strerror(err));
    }
    pollfd p{fd, POLLOUT, 0};
    switch (stop::PollWith(p, stop, deadline ? stop::PollMillisLeft(*deadline) : -1)) {
        case stop::PollResult::Ready: break;
        case stop::PollResult::TimedOut:
            ::close(fd);
            return Fail(ErrorKind::Timeout, what + ": i/o timeout");
        case stop::PollResult::Stopped:
            ::close(fd);
            return Fail(ErrorKind::Closed, what + ": stopped");
        case stop::PollResult::Failed: {
            int err = errno;
            ::close(fd);
            return Fail(ErrorKind::Connect, what + ": " + std::strerror(err));
        }
    }
    // Writable only says that the attempt has ended. SO_ERROR tells how: a refused connection also
    // wakes the poll and shows up here as ECONNREFUSED.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
        ::close(fd);
        return Fail(ErrorKind::Connect, what + ": " + std::strerror(soErr));
    }
    return fd;
}

}  // namespace

Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& address, std::chrono::milliseconds timeout,
                                         const stop::StopSignal* stop) {
    const std::string what = "dial tcp " + address;
    std::string host, port;
    if (!SplitAddress(address, host, port)) return Fail(ErrorKind::Connect, what + ": missing port in address");

    // One deadline for the whole dial, set before the name lookup. With a timeout of 3000 ms, a
    // first address that fails after 2000 ms leaves less than 1000 ms for the next.
    std::optional<Clock::time_point> deadline;
    if (timeout.count() > 0) deadline = Clock::now() + timeout;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    // An empty host, as in ":80", passes null, which getaddrinfo resolves to the loopback address
    // because AI_PASSIVE is not set.
    int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) return Fail(ErrorKind::Connect, what + ": " + ::gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);

    // Returned as it stands if the list is empty; otherwise the error of the last attempt replaces
    // it.
    Error last{ErrorKind::Connect, what + ": no address"};
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        // A stop during connectOne only lands in last and continues the loop, so this check is
        // what keeps further addresses from being tried.
        if (stop != nullptr && stop->Fired()) return Fail(ErrorKind::Closed, what + ": stopped");
        auto fd = connectOne(ai, deadline, what, stop);
        if (!fd) {
            last = fd.error();
            // The deadline is shared, so the remaining addresses would have no time left.
            if (last.kind == ErrorKind::Timeout) break;
            continue;
        }
        // Sends small writes at once instead of holding them back to be merged with later ones.
        int one = 1;
        ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_storage local{}, remote{};
        socklen_t ll = sizeof local, rl = sizeof remote;
        ::getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &ll);
        ::getpeername(*fd, reinterpret_cast<sockaddr*>(&remote), &rl);
        return std::unique_ptr<Conn>(new Conn(*fd, endpointText(reinterpret_cast<sockaddr*>(&local)),
                                              endpointText(reinterpret_cast<sockaddr*>(&remote)), stop));
    }
    return Fail(last);
}

// A destructor cannot return the close error, so it is dropped; call Close first to see it.
Conn::~Conn() { (void)Close(); }

void Conn::SetDeadline(std::optional<Clock::time_point> deadline) {
    readDeadline_ = deadline;
    writeDeadline_ = deadline;
}

std::string Conn::opText(const char* op) const { return std::string(op) + " tcp " + local_ + "->" + remote_; }

// Success means only that poll reported something. The caller must repeat its recv or send, which
// takes the data, reports the error or comes back here.
Result<void> Conn::waitFor(short events, const std::optional<Clock::time_point>& deadline, const char* op) {
    const ErrorKind kind = (events & POLLIN) ? ErrorKind::Read : ErrorKind::Write;
    while (true) {
        int waitMs = -1;
        if (deadline) {
            waitMs = stop::PollMillisLeft(*deadline);
            // A wait of 0 ms counts as a time-out only if the clock agrees.
            if (waitMs == 0 && Clock::now() >= *deadline) return Fail(ErrorKind::Timeout, opText(op) + ": i/o timeout");
        }
        pollfd p{fd_, events, 0};
        switch (stop::PollWith(p, stop_, waitMs)) {
            case stop::PollResult::Ready: return {};
            case stop::PollResult::Stopped: return Fail(ErrorKind::Closed, opText(op) + ": stopped");
            case stop::PollResult::TimedOut:
                // An early wake-up goes round again with the remaining time worked out afresh.
                if (deadline && Clock::now() >= *deadline) return Fail(ErrorKind::Timeout, opText(op) + ": i/o timeout");
                continue;
            case stop::PollResult::Failed: return Fail(kind, opText(op) + ": " + std::strerror(errno));
        }
    }
}

Result<std::size_t> Conn::readSome(std::span<std::uint8_t> buf) {
    if (fd_ < 0) return Fail(ErrorKind::Read, "read tcp: use of closed network connection");
    // recv returns 0 for an empty buffer too, which would be mistaken for the end of the stream
    // below.
    if (buf.empty()) return std::size_t{0};
    while (true) {
        // Data already waiting is taken even when the deadline has passed.
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) return Fail(ErrorKind::Eof, "EOF");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrorKind::Read, opText("read") + ": " + std::strerror(errno));
        if (auto w = waitFor(POLLIN, readDeadline_, "read"); !w) return Fail(w.error());
    }
}

Result<std::size_t> Conn::Read(std::span<std::uint8_t> buf) {
    auto n = readSome(buf);
    // false: a single Read knows of no earlier bytes of the same message.
    if (!n) return Fail(ReadFailure(std::move(n.error()), false));
    return n;
}

Result<void> Conn::ReadFull(std::span<std::uint8_t> buf) {
    auto n = ReadAtLeast(buf, buf.size());
    if (!n) return Fail(n.error());
    return {};
}

Result<std::size_t> Conn::ReadAtLeast(std::span<std::uint8_t> buf, std::size_t min, std::size_t held) {
    // Without this cap a min above the buffer size would loop forever, since readSome returns 0
    // once the rest of the buffer is empty.
    min = std::min(min, buf.size());
    std::size_t got = 0;
    while (got < min) {
        // Offers all the free space, not just what is missing. With a buffer of 10 and a min of 4,
        // a first read of 3 leads to a second that may take up to 7; if it brings 5, the result is
        // 8.
        auto n = readSome(buf.subspan(got));
        if (!n) return Fail(ReadFailure(std::move(n.error()), got + held > 0));
        got += *n;
    }
    return got;
}

Result<void> Conn::WaitReadable() {
    if (fd_ < 0) return Fail(ErrorKind::Read, "read tcp: use of closed network connection");
    if (readDeadline_ && Clock::now() >= *readDeadline_) return {};
    return waitFor(POLLIN, readDeadline_, "read");
}

Result<void> Conn::Write(std::span<const std::uint8_t> data) {
    if (fd_ < 0) return Fail(ErrorKind::Write, "write tcp: use of closed network connection");
    std::size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n >= 0) {
            // send may take only part: if 600 of 1000 bytes go out, the next call starts at offset
            // 600. After a failure the caller is not told how much was sent.
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(ErrorKind::Write, opText("write") + ": " + std::strerror(errno));
        if (auto w = waitFor(POLLOUT, writeDeadline_, "write"); !w) return Fail(w.error());
    }
    return {};
}

Result<void> Conn::Close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the close, so that even a failed close is not repeated on a number that may
    // by then belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) return Fail(ErrorKind::Io, "close tcp " + local_ + "->" + remote_ + ": " + std::strerror(errno));
    return {};
}

}  // namespace ranvex::platform::net
