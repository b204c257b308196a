#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/error/error.h"
#include "platform/stop/stop_signal.h"

namespace ranvex::platform::serial {

enum class Parity { None, Odd, Even };
enum class StopBits { One, Two };

struct Mode {
    int baudRate = 9600;
    int dataBits = 8;  // 5 to 8
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
};

// The line mode of stored settings: baud rate 0 or less opens at 9600, data bits outside 5 to 8
// open with 8, parity "E" even, "O" odd, anything else none; stop bits 2 two, anything else one.
Mode ModeOf(int baudRate, int dataBits, const std::string& parity, int stopBits);

// One open serial line in raw mode (no echo, no line editing, no flow control).
// Errors: ErrorKind::NotFound (no such port), Busy (held by another process, or
// locked), Closed (used after Close, or the device went away), Invalid (mode the
// line cannot take), Read/Write/Io for other failures. A Port is used by one
// thread at a time.
class Port {
public:
    // Opens name with mode and locks it exclusively for this process.
    static Result<std::unique_ptr<Port>> Open(const std::string& name, const Mode& mode);
    ~Port();

    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // How long Read waits for the first byte; zero or less waits without limit.
    void SetReadTimeout(std::chrono::milliseconds timeout);
    // Once `stop` fires, a read or write waiting on the line ends at once with
    // ErrorKind::Closed ("... stopped"); the signal must outlive the port.
    void WatchStop(const stop::StopSignal* stop) { stop_ = stop; }
    // Returns the bytes that have arrived (at least one), or 0 when the read
    // time-out passed with none.
    Result<std::size_t> Read(std::span<std::uint8_t> buf);
    // Writes all of data and waits until it has been handed to the line; fails
    // (ErrorKind::Write) when the line takes nothing for a whole read time-out.
    Result<void> Write(std::span<const std::uint8_t> data);
    // Discards input received but not yet read.
    Result<void> FlushInput();
    // Closes the line; a second Close does nothing.
    Result<void> Close();
    bool IsOpen() const { return fd_ >= 0; }
    const std::string& Name() const { return name_; }

private:
    Port(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

    int fd_;
    std::string name_;
    std::chrono::milliseconds timeout_{0};
    const stop::StopSignal* stop_ = nullptr;
};

}  // namespace ranvex::platform::serial
