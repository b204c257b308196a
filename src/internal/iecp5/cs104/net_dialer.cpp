#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/net/stream.h"

#include "internal/iecp5/cs104/stream.h"

namespace ranvex::internal::iecp5::cs104 {

namespace {

namespace net = platform::net;

class netStream : public Stream {
public:
    explicit netStream(std::unique_ptr<net::Stream> s) : s_(std::move(s)) {}
    Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return s_->ReadSome(buf); }
    Result<void> Write(std::span<const std::uint8_t> data) override { return s_->WriteAll(data, std::nullopt); }
    void Close() override { s_->Close(); }
    std::string RemoteAddress() const override { return s_->RemoteAddress(); }

private:
    std::unique_ptr<net::Stream> s_;
};

// A plain TCP connection to a numeric address, read and written by blocking
// calls on the calling thread: a receive loop gets each segment without a
// hand-off. Close shuts the socket down, which wakes a blocked call.
class tcpStream : public Stream {
public:
    tcpStream(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
    ~tcpStream() override { ::close(fd_); }

    Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
        for (;;) {
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
            if (n > 0) return static_cast<std::size_t>(n);
            if (closed_.load()) return Fail(ErrorKind::Closed, "read tcp " + remote_ + ": use of closed network connection");
            if (n == 0) return Fail(ErrorKind::Read, "EOF");
            if (errno != EINTR) return Fail(ErrorKind::Read, "read tcp " + remote_ + ": " + std::strerror(errno));
        }
    }
    Result<void> Write(std::span<const std::uint8_t> data) override {
        std::size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (closed_.load()) return Fail(ErrorKind::Closed, "write tcp " + remote_ + ": use of closed network connection");
            if (errno != EINTR) return Fail(ErrorKind::Write, "write tcp " + remote_ + ": " + std::strerror(errno));
        }
        return {};
    }
    void Close() override {
        if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    }
    std::string RemoteAddress() const override { return remote_; }

private:
    const int fd_;
    const std::string remote_;
    std::atomic<bool> closed_{false};
};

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

class netDialer : public Dialer {
public:
    Result<std::unique_ptr<Stream>> Open(const URL& server, const std::optional<TLSConfig>& tls,
                                         Duration timeout) override {
        const std::string host = server.Host.find(':') != std::string::npos ? "[" + server.Host + "]" : server.Host;
        const std::string address = host + ":" + server.Port;
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
        Result<std::unique_ptr<net::Stream>> s;
        if (server.Scheme == "tcp") {
            if (auto direct = dialNumeric(server, timeout)) return std::move(*direct);
            s = dialer_.DialTcp(address, limit);
        } else if (server.Scheme == "ssl" || server.Scheme == "tls" || server.Scheme == "tcps") {
            net::TlsOptions o;
            if (tls) {
                o.CaFile = tls->CAFile;
                o.CertFile = tls->CertFile;
                o.KeyFile = tls->KeyFile;
                o.ServerName = tls->ServerName;
                o.InsecureSkipVerify = tls->InsecureSkipVerify;
            }
            s = dialer_.DialTls(address, o, limit);
        } else {
            return Fail(ErrorKind::Invalid, "Unknown protocol");
        }
        if (!s) return Fail(s.error());
        return std::unique_ptr<Stream>(std::make_unique<netStream>(std::move(*s)));
    }
    void Cancel() override {
        cancelled_.store(true);
        const std::uint64_t one = 1;
        if (cancelFd_ >= 0) (void)!::write(cancelFd_, &one, sizeof one);
        dialer_.Cancel();
    }
    ~netDialer() override {
        if (cancelFd_ >= 0) ::close(cancelFd_);
    }

private:
    // A numeric host is connected here, waiting for the connect or Cancel; nullopt
    // for a name, which the platform dialer looks up.
    std::optional<Result<std::unique_ptr<Stream>>> dialNumeric(const URL& server, Duration timeout) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (::getaddrinfo(server.Host.c_str(), server.Port.c_str(), &hints, &found) != 0 || !found) return std::nullopt;
        const std::string remote = endpointText(found->ai_addr);
        auto fail = [&](ErrorKind kind, const std::string& why) -> Result<std::unique_ptr<Stream>> {
            return Fail(kind, "dial tcp " + remote + ": " + why);
        };
        if (cancelled_.load()) {
            ::freeaddrinfo(found);
            return fail(ErrorKind::Closed, "operation was canceled");
        }
        const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            ::freeaddrinfo(found);
            return fail(ErrorKind::Connect, std::strerror(errno));
        }
        const int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
        ::freeaddrinfo(found);
        int err = rc == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
            pollfd p[2] = {{fd, POLLOUT, 0}, {cancelFd_, POLLIN, 0}};
            int n;
            do n = ::poll(p, cancelFd_ >= 0 ? 2 : 1, ms > 0 ? static_cast<int>(ms) : -1);
            while (n < 0 && errno == EINTR);
            if (cancelled_.load()) {
                ::close(fd);
                return fail(ErrorKind::Closed, "operation was canceled");
            }
            if (n == 0) {
                ::close(fd);
                return fail(ErrorKind::Timeout, "i/o timeout");
            }
            socklen_t len = sizeof err;
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
        if (err != 0) {
            ::close(fd);
            return fail(ErrorKind::Connect, "connect: " + std::string(std::strerror(err)));
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return std::unique_ptr<Stream>(std::make_unique<tcpStream>(fd, remote));
    }

    net::Dialer dialer_;
    std::atomic<bool> cancelled_{false};
    const int cancelFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

}  // namespace

std::unique_ptr<Dialer> NewNetDialer() { return std::make_unique<netDialer>(); }

}  // namespace ranvex::internal::iecp5::cs104
