/*
 * Drives a serial device through termios on a non-blocking descriptor. Open takes the line for
 * this process and sets its mode before a Port is built around the descriptor. Read and Write try
 * the system call first and, when the line is not ready, wait in stop::PollWith, where the stop
 * signal or the time-out can end the wait. They and FlushInput pass system call failures through
 * ioFailure, which turns a lost device into ErrorKind::Closed. Close sets the descriptor to -1,
 * after which these three refuse to run.
 */
#include "platform/serial/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ranvex::platform::serial {

namespace {

struct BaudCode {
    int rate;
    speed_t code;
};
// termios takes a speed as a B constant rather than as a number, so a rate without an entry here
// is rejected by applyMode.
constexpr BaudCode kBauds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

std::string sysText(const std::string& op, const std::string& name, int err) {
    return op + " " + name + ": " + std::strerror(err);
}

// Errors meaning the line is gone or no longer ours.
bool lostLine(int err) { return err == EBADF || err == EIO || err == ENXIO || err == ENODEV; }

// The given kind holds only while the line still exists: EIO during a read comes back as Closed,
// ENOMEM as Read.
Error ioFailure(ErrorKind kind, const std::string& op, const std::string& name, int err) {
    if (lostLine(err)) return Error{ErrorKind::Closed, "serial port closed: " + sysText(op, name, err)};
    return Error{kind, sysText(op, name, err)};
}

Result<void> applyMode(int fd, const std::string& name, const Mode& mode) {
    const BaudCode* baud = nullptr;
    for (const auto& b : kBauds)
        if (b.rate == mode.baudRate) baud = &b;
    // ModeOf lets any positive rate through, so 12345 gets this far and fails here, before the
    // device's settings are read or changed.
    if (baud == nullptr)
        return Fail(ErrorKind::Invalid, "serial: invalid baud rate " + std::to_string(mode.baudRate));
    tcflag_t size;
    switch (mode.dataBits) {
        case 5: size = CS5; break;
        case 6: size = CS6; break;
        case 7: size = CS7; break;
        case 8: size = CS8; break;
        default:
            return Fail(ErrorKind::Invalid, "serial: invalid data bits " + std::to_string(mode.dataBits));
    }

    termios t{};
    if (tcgetattr(fd, &t) != 0) return Fail(ErrorKind::Io, sysText("tcgetattr", name, errno));
    cfmakeraw(&t);
    // The size bits must be cleared before the new size is or-ed in: cfmakeraw has set CS8, and
    // CS7 or-ed onto CS8 would still be CS8.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // CREAD turns the receiver on; CLOCAL ignores the modem control lines, so a cable without
    // carrier detect works.
    t.c_cflag |= size | CREAD | CLOCAL;
    if (mode.parity != Parity::None) {
        t.c_cflag |= PARENB;
        if (mode.parity == Parity::Odd) t.c_cflag |= PARODD;
        t.c_iflag |= INPCK;
    } else {
        t.c_iflag &= ~INPCK;
    }
    if (mode.stopBits == StopBits::Two) t.c_cflag |= CSTOPB;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With both at zero a read returns at once with whatever is there, even nothing. The waiting
    // is left to poll, which can also watch the stop signal.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, baud->code);
    cfsetospeed(&t, baud->code);
    if (tcsetattr(fd, TCSANOW, &t) != 0) return Fail(ErrorKind::Io, sysText("tcsetattr", name, errno));
    return {};
}

}  // namespace

Mode ModeOf(int baudRate, int dataBits, const std::string& parity, int stopBits) {
    Mode m;
    m.baudRate = baudRate > 0 ? baudRate : 9600;
    m.dataBits = dataBits >= 5 && dataBits <= 8 ? dataBits : 8;
    m.parity = parity == "E" ? Parity::Even : parity == "O" ? Parity::Odd : Parity::None;
    m.stopBits = stopBits == 2 ? StopBits::Two : StopBits::One;
    return m;
}

Result<std::unique_ptr<Port>> Port::Open(const std::string& name, const Mode& mode) {
    // O_NONBLOCK keeps the open from waiting for a carrier and later calls from blocking outside
    // poll. O_NOCTTY keeps the line from becoming the controlling terminal.
    int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        ErrorKind kind = err == ENOENT ? ErrorKind::NotFound : err == EBUSY ? ErrorKind::Busy : ErrorKind::Io;
        return Fail(kind, sysText("open", name, err));
    }
    // Another process holding the line shows up as a taken lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // errno is saved first because close may overwrite it.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return Fail(ErrorKind::Busy, "serial port busy: " + name);
        return Fail(ErrorKind::Io, sysText("lock", name, err));
    }
    // Keeps later opens by processes that take no lock out as well (root excepted).
    (void)::ioctl(fd, TIOCEXCL);
    // The mode is set only once the lock is held, so a line locked by another process keeps its
    // settings.
    if (auto r = applyMode(fd, name, mode); !r) {
        ::close(fd);
        return Fail(r.error());
    }
    return std::unique_ptr<Port>(new Port(fd, name));
}

// The result of closing is dropped here; an owner that wants to see a close error calls Close
// itself.
Port::~Port() { (void)Close(); }

void Port::SetReadTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

Result<std::size_t> Port::Read(std::span<std::uint8_t> buf) {
    if (fd_ < 0) return Fail(ErrorKind::Closed, "serial port closed: " + name_);
    if (buf.empty()) return std::size_t{0};
    using clock = std::chrono::steady_clock;
    const bool forever = timeout_.count() <= 0;
    // One deadline covers the whole call, so early wake-ups do not extend it: with a time-out of
    // 500 ms and a wake-up after 120 ms, the next wait is 380 ms.
    const auto deadline = clock::now() + timeout_;
    while (true) {
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n > 0) return static_cast<std::size_t>(n);
        // Raw mode reads give 0 when nothing is waiting; poll tells a hang-up apart.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return Fail(ioFailure(ErrorKind::Read, "read", name_, errno));
        int waitMs = -1;
        if (!forever) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            // Checked after the read attempt, so bytes that arrived during the last wait are still
            // returned. A remainder below one millisecond is cut to 0 and counts as timed out.
            if (left.count() <= 0) return std::size_t{0};
            waitMs = static_cast<int>(left.count());
        }
        pollfd p{fd_, POLLIN, 0};
        const auto rc = stop::PollWith(p, stop_, waitMs);
        if (rc == stop::PollResult::Stopped) return Fail(ErrorKind::Closed, "read " + name_ + ": stopped");
        if (rc == stop::PollResult::Failed) return Fail(ioFailure(ErrorKind::Read, "poll", name_, errno));
        if (rc == stop::PollResult::Ready && (p.revents & POLLNVAL))
            return Fail(ioFailure(ErrorKind::Read, "poll", name_, EBADF));
        if (rc == stop::PollResult::Ready && (p.revents & (POLLERR | POLLHUP)))
            return Fail(ErrorKind::Closed, "serial port closed: hang-up on " + name_);
    }
}

Result<void> Port::Write(std::span<const std::uint8_t> data) {
    if (fd_ < 0) return Fail(ErrorKind::Closed, "serial port closed: " + name_);
    // A line that takes no output for a whole read time-out is reported, not waited on forever.
    using clock = std::chrono::steady_clock;
    const bool forever = timeout_.count() <= 0;
    const auto deadline = clock::now() + timeout_;
    // Counts the bytes already accepted: if 100 of 256 are taken, the next write starts at offset
    // 100 with 156 left.
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            int waitMs = -1;
            if (!forever) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
                if (left.count() <= 0) return Fail(ErrorKind::Write, "write " + name_ + ": output blocked");
                waitMs = static_cast<int>(left.count());
            }
            pollfd p{fd_, POLLOUT, 0};
            const auto rc = stop::PollWith(p, stop_, waitMs);
            if (rc == stop::PollResult::Stopped) return Fail(ErrorKind::Closed, "write " + name_ + ": stopped");
            if (rc == stop::PollResult::Failed) return Fail(ioFailure(ErrorKind::Write, "poll", name_, errno));
            // Readiness and an expired wait both lead back to write; if it still gives EAGAIN, the
            // deadline check above ends the call.
            continue;
        }
        // A write that returns 0 sets no errno, so it is reported as EIO, which ioFailure maps to
        // Closed.
        return Fail(ioFailure(ErrorKind::Write, "write", name_, n < 0 ? errno : EIO));
    }
    // ENOTTY and EINVAL are let pass, so a device that does not support draining does not fail a
    // write whose bytes were all accepted.
    if (::tcdrain(fd_) != 0 && errno != ENOTTY && errno != EINVAL)
        return Fail(ioFailure(ErrorKind::Write, "drain", name_, errno));
    return {};
}

Result<void> Port::FlushInput() {
    if (fd_ < 0) return Fail(ErrorKind::Closed, "serial port closed: " + name_);
    if (::tcflush(fd_, TCIFLUSH) != 0) return Fail(ioFailure(ErrorKind::Io, "flush", name_, errno));
    return {};
}

Result<void> Port::Close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the system calls, so that even a failing close is not repeated on a
    // descriptor number that may by then belong to another file.
    fd_ = -1;
    (void)::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    if (::close(fd) != 0) return Fail(ErrorKind::Io, sysText("close", name_, errno));
    return {};
}

}  // namespace ranvex::platform::serial
