#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/error/error.h"
#include "platform/net/io_service.h"

namespace ranvex::platform::net {

// When a call gives up; nullopt waits until data, failure or Close.
using Deadline = std::optional<Clock::time_point>;

// A connected byte stream (TCP or TLS over TCP) whose I/O runs on an IoService. Calls block
// the calling thread until done, failed, past their deadline or closed. One reader and one
// writer may use it at the same time; Close may be called from any thread and wakes both.
//
// Failures: ErrorKind::Read / Write (the peer closing the stream is a Read failure "EOF", or
// "unexpected EOF" inside ReadFull), ErrorKind::Timeout when the deadline passed,
// ErrorKind::Closed after Close. A read that times out loses nothing: bytes that arrive
// later are returned by the next read. A write that times out may still be sent, so a
// timed-out write leaves the stream in an unknown state.
class Stream {
public:
    virtual ~Stream() = default;

    // At least one byte (up to buf's size), or a failure.
    virtual Result<std::size_t> ReadSome(std::span<std::uint8_t> buf, Deadline deadline = std::nullopt) = 0;
    // Fills buf completely, or fails.
    virtual Result<void> ReadFull(std::span<std::uint8_t> buf, Deadline deadline = std::nullopt) = 0;
    // Sends all of data, or fails.
    virtual Result<void> WriteAll(std::span<const std::uint8_t> data, Deadline deadline = std::nullopt) = 0;
    // Closes the connection (no TLS close notice); safe to call often and from any thread.
    virtual void Close() = 0;
    virtual bool IsClosed() const = 0;

    virtual const std::string& LocalAddress() const = 0;   // "ip:port"
    virtual const std::string& RemoteAddress() const = 0;  // "ip:port"
};

struct TlsOptions {
    std::string CaFile;      // trusted certificate authorities (PEM); empty: the system's store
    std::string CertFile;    // client certificate chain (PEM), together with KeyFile
    std::string KeyFile;     // client private key (PEM)
    std::string ServerName;  // checked against the certificate and sent as SNI; empty: the dialled host
    // Accepts any certificate and name. Only for peers whose certificate cannot be checked.
    bool InsecureSkipVerify = false;
};

// Opens streams. Cancel, from any thread, makes a pending dial and every later one fail with
// ErrorKind::Closed.
class Dialer {
public:
    explicit Dialer(IoService& service = IoService::Shared());
    ~Dialer();
    Dialer(const Dialer&) = delete;
    Dialer& operator=(const Dialer&) = delete;

    // address is "host:port" ("[v6]:port" for IPv6 literals). timeout covers name lookup,
    // connect and, for TLS, the handshake; zero or less: no limit. Failures:
    // ErrorKind::Connect (refused, unreachable, handshake or certificate failure),
    // ErrorKind::Timeout, ErrorKind::Invalid (TLS files that cannot be loaded),
    // ErrorKind::Closed (cancelled).
    Result<std::unique_ptr<Stream>> DialTcp(const std::string& address, std::chrono::milliseconds timeout);
    Result<std::unique_ptr<Stream>> DialTls(const std::string& address, const TlsOptions& tls,
                                            std::chrono::milliseconds timeout);
    void Cancel();
    bool Cancelled() const;

    struct State;

private:
    IoService& service_;
    std::shared_ptr<State> state_;
};

// One-off dials on the shared service.
Result<std::unique_ptr<Stream>> DialTcp(const std::string& address, std::chrono::milliseconds timeout);
Result<std::unique_ptr<Stream>> DialTls(const std::string& address, const TlsOptions& tls,
                                        std::chrono::milliseconds timeout);

}  // namespace ranvex::platform::net
