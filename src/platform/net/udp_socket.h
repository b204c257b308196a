#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/error/error.h"
#include "platform/net/address.h"
#include "platform/net/stream.h"

namespace ranvex::platform::net {

// A UDP socket bound to a local port on all IPv4 addresses (0.0.0.0), with SO_BROADCAST (for
// sends to a broadcast address; receiving broadcasts needs no option). Calls run on the
// caller's thread: a datagram goes out from the sender's thread and comes in on the
// receiver's, with no I/O thread between them. The port is held alone (no SO_REUSEADDR), the
// socket is not inherited by a program this process starts, and the port is free again once
// Close returns. One receiver and any number of senders may use it at once; Close may be
// called from any thread and wakes a blocked receive.
class UdpSocket {
public:
    // Largest datagram ReceiveFrom takes whole; a buffer of this size never truncates.
    static constexpr std::size_t kMaxDatagram = 65507;

    // port 0 picks a free port (see LocalPort). Fails with ErrorKind::Io
    // ("listen udp :47808: bind: address already in use").
    static Result<std::unique_ptr<UdpSocket>> Bind(std::uint16_t port);
    ~UdpSocket();  // Close
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // One datagram, also to a directed or limited broadcast address. ErrorKind::Write,
    // Timeout or Closed.
    Result<void> SendTo(const Ipv4& ip, std::uint16_t port, std::span<const std::uint8_t> data,
                        Deadline deadline = std::nullopt);

    struct Datagram {
        std::size_t Size = 0;  // bytes placed in the buffer
        bool Truncated = false;  // the datagram was longer than the buffer; the rest is lost
        Ipv4 FromIp;
        std::uint16_t FromPort = 0;
    };
    // Waits for the next datagram. Use a buffer of at least 1500 bytes (kMaxDatagram for any
    // size). ErrorKind::Read, Timeout (nothing is lost) or Closed.
    Result<Datagram> ReceiveFrom(std::span<std::uint8_t> buf, Deadline deadline = std::nullopt);

    // Wakes a blocked receive, fails a send in flight, and lets go of the descriptor once no
    // call uses it.
    void Close();
    bool IsClosed() const;
    std::uint16_t LocalPort() const;

    struct Impl;

private:
    explicit UdpSocket(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ranvex::platform::net
