#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/error/error.h"
#include "platform/stop/stop_signal.h"

namespace ranvex::platform::net {

using Clock = std::chrono::steady_clock;

// A TCP client connection. Failures carry the operation that failed as the kind:
// ErrorKind::Connect, Read or Write, or ErrorKind::Timeout when a time-out or
// deadline passed (the message names the operation either way). The peer
// closing the stream is a Read failure ("EOF", or "unexpected EOF" inside a
// ReadFull). A Conn is used by one thread at a time.
class Conn {
public:
    // address is "host:port" ("[v6]:port" for IPv6 literals); a timeout of zero
    // or less waits as long as the system does.
    // A fired `stop` ends the connect, and every later wait of the connection, at once with
    // ErrorKind::Closed ("... stopped"); the signal must outlive the connection.
    static Result<std::unique_ptr<Conn>> Dial(const std::string& address, std::chrono::milliseconds timeout,
                                              const stop::StopSignal* stop = nullptr);
    ~Conn();

    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // One deadline for the reads and writes of an exchange; nullopt: none.
    void SetDeadline(std::optional<Clock::time_point> deadline);
    void SetReadDeadline(std::optional<Clock::time_point> deadline) { readDeadline_ = deadline; }
    void SetWriteDeadline(std::optional<Clock::time_point> deadline) { writeDeadline_ = deadline; }

    // Returns at least one byte, or fails. Bytes already waiting are returned even
    // when the deadline has passed, so a past deadline drains without blocking.
    Result<std::size_t> Read(std::span<std::uint8_t> buf);
    // Fills buf completely, or fails.
    Result<void> ReadFull(std::span<std::uint8_t> buf);
    // Reads at least `min` bytes into buf, and whatever more is waiting up to its size; the
    // count read. `held` bytes of the same message are already in hand: an EOF after any
    // of them, or after a byte read here, is "unexpected EOF".
    Result<std::size_t> ReadAtLeast(std::span<std::uint8_t> buf, std::size_t min, std::size_t held = 0);
    // Waits until a read would not block (bytes, the peer's close or an error are waiting),
    // or the read deadline passes. Once the deadline has passed it returns at once and
    // leaves the verdict to the read, which still takes bytes already waiting.
    Result<void> WaitReadable();
    Result<void> Write(std::span<const std::uint8_t> data);
    // Closes the connection; a second Close does nothing.
    Result<void> Close();
    bool IsOpen() const { return fd_ >= 0; }

    const std::string& LocalAddress() const { return local_; }
    const std::string& RemoteAddress() const { return remote_; }

private:
    Conn(int fd, std::string local, std::string remote, const stop::StopSignal* stop)
        : fd_(fd), local_(std::move(local)), remote_(std::move(remote)), stop_(stop) {}
    // The peer's end of the stream is ErrorKind::Eof here.
    Result<std::size_t> readSome(std::span<std::uint8_t> buf);
    Result<void> waitFor(short events, const std::optional<Clock::time_point>& deadline, const char* op);
    std::string opText(const char* op) const;

    int fd_;
    std::string local_, remote_;
    std::optional<Clock::time_point> readDeadline_, writeDeadline_;
    const stop::StopSignal* stop_;
};

}  // namespace ranvex::platform::net
