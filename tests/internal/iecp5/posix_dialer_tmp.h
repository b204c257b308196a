/*
 * Opens blocking IPv4 TCP connections and wraps each connected socket in a stream that owns the
 * descriptor. A failed connect closes the descriptor at once; after success the stream's
 * destructor does.
 */
#pragma once
// TEMPORARY: loopback dialer for early client tests, removed once the network layer lands.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "internal/iecp5/cs104/stream.h"
namespace tmpdial {
using namespace ranvex::internal::iecp5::cs104;
class S : public Stream {
public:
    explicit S(int fd) : fd_(fd) {}
    ~S() override { ::close(fd_); }
    ranvex::Result<std::size_t> Read(std::span<std::uint8_t> b) override {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        // Zero means the peer ended the connection and a negative value an error; callers get the
        // same failure for both.
        if (n <= 0) return ranvex::Fail(ranvex::ErrorKind::Read, "EOF");
        return static_cast<std::size_t>(n);
    }
    ranvex::Result<void> Write(std::span<const std::uint8_t> d) override {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process. A partial send counts as failure.
        if (::send(fd_, d.data(), d.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(d.size()))
            return ranvex::Fail(ranvex::ErrorKind::Write, "write");
        return {};
    }
    // Shuts down without closing, so a blocked recv returns while the descriptor number stays
    // reserved until destruction.
    void Close() override { ::shutdown(fd_, SHUT_RDWR); }
    std::string RemoteAddress() const override { return ""; }
    int fd_;
};
class D : public Dialer {
public:
    ranvex::Result<std::unique_ptr<Stream>> Open(const URL& u, const std::optional<TLSConfig>&, Duration) override {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(u.Port)));
        // The host must be a dotted IPv4 address, since inet_pton does not resolve names.
        inet_pton(AF_INET, u.Host.c_str(), &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return ranvex::Fail(ranvex::ErrorKind::Connect, "connection refused");
        }
        return std::unique_ptr<Stream>(std::make_unique<S>(fd));
    }
    void Cancel() override {}
};
}
