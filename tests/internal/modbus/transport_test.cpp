/*
 * Drives the RTU, ASCII and TCP transports against slaves scripted inside the test process, which
 * gives exact control over timing, cuts and broken frames. Serial tests open a pseudo-terminal by
 * name while the test plays the slave on its master side, in a second thread when an answer is
 * needed. TCP tests pass accepted loopback connections to a lambda that runs on the server's own
 * thread, so anything it shares with the test needs an atomic or a mutex. A few tests call the
 * length, delay and read helpers directly, without a link.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/modbus/client.h"
#include "internal/modbus/client_handler.h"

namespace {

using namespace ranvex::internal::modbus;
using ranvex::ErrorKind;
using namespace std::chrono_literals;

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// Reads exactly n bytes from fd, waiting at most limit.
Bytes readExactly(int fd, std::size_t n, std::chrono::milliseconds limit = 5s) {
    Bytes out;
    auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        std::uint8_t buf[512];
        ssize_t r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// Expects a single write to take everything, which holds for these short frames. A failed
// assertion leaves only this helper, and the calling script goes on.
void writeAll(int fd, const Bytes& b) { ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

// A pseudo-terminal whose slave side the transport opens by name and whose
// master side the test plays the slave device on.
struct Pty {
    int master = -1, slave = -1;
    std::string name;
    Pty() {
        char path[128];
        termios raw{};
        // Raw mode matters for binary frames: with the usual terminal settings, input would wait
        // for a line end, be echoed back, and a 0x0D byte would turn into 0x0A.
        cfmakeraw(&raw);
        if (::openpty(&master, &slave, path, &raw, nullptr) == 0) name = path;
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
    // Bytes waiting in the slave side's input queue.
    int Pending() const {
        int n = 0;
        ::ioctl(slave, FIONREAD, &n);
        return n;
    }
};

// Expected answer lengths include unit, function and CRC. Reading 16 coils needs 5 + 2 = 7 bytes,
// a 17th coil adds one more, and ten registers give 5 + 20 = 25. Writes have a fixed length. An
// unknown function or a request too short to hold one falls back to 4.
TEST(RtuTransport, ExpectedLengthsAndDelays) {
    struct Case {
        Bytes request;
        std::size_t want;
    } lengths[] = {
        {{1, 1, 0, 0, 0, 16, 0, 0}, 7},  {{1, 1, 0, 0, 0, 17, 0, 0}, 8}, {{1, 2, 0, 0, 0, 1, 0, 0}, 6},
        {{1, 3, 0, 0, 0, 10, 0, 0}, 25}, {{1, 4, 0, 0, 0, 1, 0, 0}, 7},  {{1, 23, 0, 0, 0, 2, 0, 0}, 9},
        {{1, 6, 0, 0, 0, 1, 0, 0}, 8},   {{1, 15, 0, 0, 0, 9, 2, 0}, 8}, {{1, 22, 0, 0, 0, 0, 0, 0}, 10},
        {{1, 43, 0, 0}, 4},              {{1}, 4},
    };
    // The message names the function code, guarded because the last request has no second byte.
    for (const auto& c : lengths) EXPECT_EQ(RTUResponseLength(c.request), c.want) << int(c.request.size() > 1 ? c.request[1] : 0);

    // The delay is one frame gap plus a share for each of the 8 + 25 characters. At 9600 that is
    // 3645 + 33 * 1562 = 55191, with both divisions rounded down.
    EXPECT_EQ(RTUTransmissionDelay(9600, 8, 25).count(), 55191);
    // Above 19200 baud fixed values replace the computed ones: 1750 + 33 * 750 = 26500. A rate of
    // 0 takes the same branch, which also keeps it out of a division.
    EXPECT_EQ(RTUTransmissionDelay(38400, 8, 25).count(), 26500);
    EXPECT_EQ(RTUTransmissionDelay(0, 8, 25).count(), 26500);
    EXPECT_EQ(RTUTransmissionDelay(19200, 8, 25).count(), 1822 + 33 * 781);
}

TEST(SerialTransport, LineDefaults) {
    using ranvex::platform::serial::Parity;
    using ranvex::platform::serial::StopBits;
    // Values out of range fall back to 9600 baud, 8 data bits, no parity and one stop bit, each on
    // its own: 4 data bits become 8 while the 2 stop bits beside them are kept. Parity letters are
    // case sensitive, so "e" counts as none.
    struct Case {
        int baud, dataBits, stopBits;
        std::string parity;
        int wantBaud, wantBits;
        Parity wantParity;
        StopBits wantStop;
    } cases[] = {
        {0, 0, 0, "", 9600, 8, Parity::None, StopBits::One},
        {-5, 9, 3, "e", 9600, 8, Parity::None, StopBits::One},
        {19200, 7, 2, "E", 19200, 7, Parity::Even, StopBits::Two},
        {4800, 5, 1, "O", 4800, 5, Parity::Odd, StopBits::One},
        {9600, 4, 2, "N", 9600, 8, Parity::None, StopBits::Two},
    };
    for (const auto& c : cases) {
        // The path is only a placeholder: LineMode works from the fields and the test never opens
        // the link.
        RTUClientHandler h("/dev/null");
        h.BaudRate = c.baud;
        h.DataBits = c.dataBits;
        h.StopBits = c.stopBits;
        h.Parity = c.parity;
        auto m = h.LineMode();
        EXPECT_EQ(m.baudRate, c.wantBaud);
        EXPECT_EQ(m.dataBits, c.wantBits);
        EXPECT_EQ(m.parity, c.wantParity) << c.parity;
        EXPECT_EQ(m.stopBits, c.wantStop);
    }
}

// The fake reader delivers one prepared chunk per call and then 0 bytes, which stands for a serial
// read that ran out of time.
TEST(SerialTransport, ReadAtLeast) {
    std::uint8_t buf[8];
    std::vector<std::size_t> chunks;
    auto reader = [&](std::span<std::uint8_t> b) -> ranvex::Result<std::size_t> {
        if (chunks.empty()) return std::size_t{0};
        std::size_t n = std::min(chunks.front(), b.size());
        chunks.erase(chunks.begin());
        return n;
    };
    // A two-byte buffer can never hold three bytes, so this is refused as a short buffer and not
    // reported as a time-out.
    EXPECT_EQ(ReadAtLeast(reader, std::span(buf, 2), 3).error().message, "short buffer");
    chunks = {1, 2, 3};
    // Reads 1, then 2, which is still under 5, then 3, and returns all 6. The minimum ends the
    // loop but does not cap the result.
    EXPECT_EQ(*ReadAtLeast(reader, buf, 5), 6u);
    chunks = {2};
    // Two of four bytes arrive before the reader runs dry. The partial data is not returned; the
    // caller gets a typed serial time-out.
    auto cut = ReadAtLeast(reader, buf, 4);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "serial: timeout");
    EXPECT_EQ(cut.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(cut.error().source, Source::Serial);
}

// Nothing answers on the master side, so the read must end after 100 ms with an error that names
// the serial line as its source.
TEST(RtuTransport, SilentSlaveTimesOut) {
    Pty pty;
    ASSERT_FALSE(pty.name.empty());
    RTUClientHandler h(pty.name);
    h.BaudRate = 115200;
    h.Timeout = 100ms;
    client c(h);
    auto r = c.ReadHoldingRegisters(1, 0, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "serial: timeout");
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(r.error().source, Source::Serial);
    EXPECT_EQ(readExactly(pty.master, 8).size(), 8u);  // the request did go out
}

TEST(RtuTransport, ExceptionAnswerEndsTheRead) {
    Pty pty;
    RTUClientHandler h(pty.name);
    h.BaudRate = 115200;
    // Waiting for the 25 bytes of a normal answer would end in a time-out.
    h.Timeout = 1s;
    std::thread slave([&] {
        // The answer waits for the whole 8-byte request: unit, function, two bytes each for start
        // and quantity, and the CRC.
        auto req = readExactly(pty.master, 8);
        rtuPackager p;
        // An exception frame is only 5 bytes: unit, 0x83 (3 with the top bit set), the exception
        // code and the CRC. The reader has to notice that bit to stop early.
        writeAll(pty.master, *p.Encode({1, 0x83, {0x02}}));
    });
    client c(h);
    auto r = c.ReadHoldingRegisters(1, 0, 10);
    // Joined before any assertion, because an ASSERT that returned with the thread still joinable
    // would end the whole process.
    slave.join();
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().exception) << r.error().message;
    EXPECT_EQ(r.error().message, "modbus: exception '2' (illegal data address), function '131'");
}

TEST(RtuTransport, AnswerInPiecesIsReadToItsLength) {
    Pty pty;
    RTUClientHandler h(pty.name);
    h.BaudRate = 115200;
    h.Timeout = 1s;
    std::thread slave([&] {
        readExactly(pty.master, 8);
        rtuPackager p;
        Bytes answer = *p.Encode({1, 3, {4, 0x12, 0x34, 0x56, 0x78}});
        // The answer has 9 bytes: unit, function, count, four data bytes and the CRC. The cut
        // after 5 falls between the data bytes, so the first piece looks valid but is incomplete.
        writeAll(pty.master, Bytes(answer.begin(), answer.begin() + 5));
        std::this_thread::sleep_for(20ms);  // a gap inside the frame, as a slow line gives
        writeAll(pty.master, Bytes(answer.begin() + 5, answer.end()));
    });
    client c(h);
    auto r = c.ReadHoldingRegisters(1, 0, 2);
    slave.join();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (Bytes{0x12, 0x34, 0x56, 0x78}));
}

// RTU frames carry no transaction id, so an old answer from the same unit and function would pass
// every check. The only defence is to drop what is already queued before the next request goes
// out.
TEST(RtuTransport, LateAnswerIsNotTakenForTheNext) {
    Pty pty;
    RTUClientHandler h(pty.name);
    h.BaudRate = 115200;
    h.Timeout = 100ms;
    client c(h);
    rtuPackager p;

    auto first = c.ReadHoldingRegisters(1, 0, 1);
    ASSERT_FALSE(first);
    // Takes the first request off the line. Otherwise the slave thread below would read that one
    // and answer before the second request was sent.
    readExactly(pty.master, 8);
    // The slave's answer to the first request comes after the master gave up.
    const Bytes late = *p.Encode({1, 3, {2, 0x11, 0x11}});
    writeAll(pty.master, late);
    auto end = std::chrono::steady_clock::now() + 5s;
    // Waits until all 7 late bytes sit in the transport's input queue. If the second request
    // started earlier, they could arrive after the queue had been emptied and the test would prove
    // nothing.
    while (pty.Pending() < static_cast<int>(late.size()) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pty.Pending(), static_cast<int>(late.size()));

    h.Timeout = 1s;
    std::thread slave([&] {
        readExactly(pty.master, 8);
        writeAll(pty.master, *p.Encode({1, 3, {2, 0x22, 0x22}}));
    });
    auto second = c.ReadHoldingRegisters(1, 0, 1);
    slave.join();
    ASSERT_TRUE(second) << second.error().message;
    // 0x1111 here would mean that the late answer was taken for the new one.
    EXPECT_EQ(*second, (Bytes{0x22, 0x22}));
}

TEST(SerialTransport, BusyPortIsTyped) {
    Pty pty;
    // Two handlers name the same device, but only one may hold it. The second gets a typed Busy
    // error and can connect once the first has let go.
    RTUClientHandler a(pty.name), b(pty.name);
    ASSERT_TRUE(a.Connect());
    ASSERT_TRUE(a.Connect());  // an open link stays open
    auto busy = b.Connect();
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().kind, ErrorKind::Busy);
    EXPECT_EQ(busy.error().source, Source::Serial);
    ASSERT_TRUE(a.Close());
    // Closing a link that is already closed succeeds.
    EXPECT_TRUE(a.Close());
    EXPECT_TRUE(b.Connect());
}

TEST(AsciiTransport, SilentSlaveGivesEmptyFrame) {
    Pty pty;
    ASCIIClientHandler h(pty.name);
    h.Timeout = 100ms;
    // The sum of the request bytes is 1 + 3 + 2 = 6, and its negative in one byte is FA, the LRC
    // before the line end.
    auto raw = h.Send(text(":010300000002FA\r\n"));
    ASSERT_TRUE(raw) << raw.error().message;
    // For ASCII a silent line is no transport error: Send succeeds with no bytes. The client then
    // rejects the frame, as the shortest one has 9 characters: colon, two each for unit, function
    // and LRC, and the line end.
    EXPECT_TRUE(raw->empty());
    client c(h);
    auto r = c.ReadHoldingRegisters(1, 0, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "modbus: response length '0' does not meet minimum '9'");
}

TEST(AsciiTransport, ReadsUntilLineEnd) {
    Pty pty;
    ASCIIClientHandler h(pty.name);
    h.Timeout = 1s;
    std::thread slave([&] {
        auto req = readExactly(pty.master, 17);
        EXPECT_EQ(std::string(req.begin(), req.end()), ":010300000002FA\r\n");
        // The first piece stops in the middle of the data without a line end, so the transport
        // must go on reading. The bytes add up to 0x0B, hence the LRC F5 in the second piece.
        writeAll(pty.master, text(":0103040001"));
        std::this_thread::sleep_for(20ms);
        writeAll(pty.master, text("0002F5\r\n"));
    });
    client c(h);
    auto r = c.ReadHoldingRegisters(1, 0, 2);
    slave.join();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (Bytes{0, 1, 0, 2}));
}

// A loopback TCP server whose connections are handed to a script.
class ScriptServer {
public:
    explicit ScriptServer(std::function<void(int)> onConn) : onConn_(std::move(onConn)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port is left at 0, so the system picks a free one, and getsockname reads it back
        // below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started after listen, so a client can connect as soon as the constructor returns, even
        // before the first accept.
        thread_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                // The short poll lets the loop look at stop_ every 20 ms; a blocking accept would
                // leave the destructor stuck in join.
                if (::poll(&p, 1, 20) <= 0) continue;
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                onConn_(c);
                ::close(c);
            }
        });
    }
    // Joining waits for a running script, so scripts need a bounded read and what they capture
    // must outlive the server. The listening socket is closed only when the thread no longer uses
    // it.
    ~ScriptServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    std::function<void(int)> onConn_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Builds id, protocol 0, length and then the rest, which starts with the unit. The length is
// written as given and never compared with the rest, so tests can send headers that lie.
Bytes mbap(std::uint16_t id, std::uint16_t length, Bytes rest) {
    Bytes out{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0,
              static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

TEST(TcpTransport, HeaderLengthLimitsAndFlush) {
    // The length counts the unit and everything after it. Zero and 255 must be refused, while 254
    // is the largest accepted value.
    struct Case {
        std::uint16_t length;
        std::string want;  // empty: accepted
    } cases[] = {
        {0, "modbus: length in response header '0' must not be zero"},
        {255, "modbus: length in response header '255' must not greater than '254'"},
        {254, ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.length);
        ScriptServer server([&](int fd) {
            auto req = readExactly(fd, 12);
            std::uint16_t id = static_cast<std::uint16_t>(req[0] << 8 | req[1]);
            // The bad header comes with trailing bytes that must not leak into the next exchange.
            Bytes bad = mbap(id, k.length, Bytes(k.length == 254 ? 253 + 1 : 9, 0x03));
            bad[6] = 1;
            if (k.length == 254) bad[7] = 0x03, bad[8] = 252;
            writeAll(fd, bad);
            req = readExactly(fd, 12);
            // Fewer than 12 bytes means that the client left without a second request; there is no
            // id to read then.
            if (req.size() < 12) return;
            id = static_cast<std::uint16_t>(req[0] << 8 | req[1]);
            writeAll(fd, mbap(id, 5, {1, 3, 2, 0x00, 0x2A}));
            readExactly(fd, 1, 2s);  // hold the connection until the client closes
        });
        TCPClientHandler h(server.Address());
        h.Timeout = 2s;
        const Bytes request{0x00, 0x01, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
        auto first = h.Send(request);
        if (k.want.empty()) {
            ASSERT_TRUE(first) << first.error().message;
            // The whole frame comes back: 6 bytes up to the length field plus the 254 it
            // announces.
            EXPECT_EQ(first->size(), 260u);
        } else {
            ASSERT_FALSE(first);
            EXPECT_EQ(first.error().message, k.want);
            EXPECT_EQ(first.error().source, Source::Frame);
        }
        Bytes second{0x00, 0x02, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
        // This goes over the same connection. If the bytes after a refused header stayed queued,
        // they would be read as the start of this answer.
        auto next = h.Send(second);
        ASSERT_TRUE(next) << next.error().message;
        EXPECT_EQ(*next, mbap(2, 5, {1, 3, 2, 0x00, 0x2A}));
        ASSERT_TRUE(h.Close());
    }
}

// An answer is read to its length however the stream cuts it, and bytes that came past it
// are the start of the next exchange's answer, as they would be in the socket. A close
// inside a frame is an unexpected end; one before its first byte, or right after a whole
// header, is a plain one.
TEST(TcpTransport, AnswersAcrossSegmentsAndBytesPastAnAnswer) {
    const Bytes request{0x00, 0x01, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    {
        ScriptServer server([&](int fd) {
            const Bytes a = mbap(1, 5, {1, 3, 2, 0x00, 0x2A});
            readExactly(fd, 12);
            // The 11 bytes are cut twice inside the 7-byte header and once just past it, so both
            // the header and the body have to be put together from several reads.
            for (auto [from, to] : {std::pair{0, 3}, std::pair{3, 5}, std::pair{5, 8}, std::pair{8, 11}}) {
                writeAll(fd, Bytes(a.begin() + from, a.begin() + to));
                std::this_thread::sleep_for(20ms);
            }
            // Two answers in one segment: the second waits for the next request.
            readExactly(fd, 12);
            Bytes two = mbap(2, 5, {1, 3, 2, 0x00, 0x02});
            const Bytes three = mbap(3, 5, {1, 3, 2, 0x00, 0x03});
            two.insert(two.end(), three.begin(), three.end());
            writeAll(fd, two);
            readExactly(fd, 12);
            readExactly(fd, 1, 2s);
        });
        TCPClientHandler h(server.Address());
        h.Timeout = 2s;
        for (std::uint8_t want : {0x2A, 0x02, 0x03}) {
            // The same request with id 1 is sent three times, although the answers carry 1, 2 and
            // 3. Send returns the frame as it came; comparing ids is left to the client above it.
            auto r = h.Send(request);
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->back(), want);
            EXPECT_EQ(r->size(), 11u);
        }
        ASSERT_TRUE(h.Close());
    }
    struct Case {
        std::size_t sent;  // bytes of an 11-byte answer written before the close
        std::string want;
    } cases[] = {{0, "EOF"}, {3, "unexpected EOF"}, {7, "EOF"}, {9, "unexpected EOF"}};
    // An answer is a 7-byte header and 4 more bytes. Closing after 3 or 9 cuts one of these parts,
    // while 0 and 7 fall on a boundary and give the plain end.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.sent);
        ScriptServer server([&](int fd) {
            // The request is read completely before the close, because closing a socket with
            // unread data resets the connection and the client would not see an orderly end.
            readExactly(fd, 12);
            const Bytes a = mbap(1, 5, {1, 3, 2, 0x00, 0x2A});
            if (k.sent > 0) writeAll(fd, Bytes(a.begin(), a.begin() + static_cast<long>(k.sent)));
        });
        TCPClientHandler h(server.Address());
        h.Timeout = 2s;
        auto r = h.Send(request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, k.want);
        EXPECT_EQ(r.error().kind, ErrorKind::Read);
        (void)h.Close();
    }
}

TEST(TcpTransport, RefusedConnectAndReadTimeoutAreTyped) {
    std::string address;
    {
        // The server lives only long enough to obtain a port; after this block nobody listens
        // there and a connect is refused.
        ScriptServer gone([](int) {});
        address = gone.Address();
    }
    TCPClientHandler refused(address);
    refused.Timeout = 1s;
    auto c = refused.Connect();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, ErrorKind::Connect);
    EXPECT_EQ(c.error().source, Source::Network);
    // Send opens the link itself and fails the same way.
    auto s = client(refused).ReadHoldingRegisters(1, 0, 1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, ErrorKind::Connect);

    // Accepts and reads but never answers, and holds the connection longer than the client's 150
    // ms, so the client sees a time-out and not a close.
    ScriptServer silent([](int fd) { readExactly(fd, 1000, 2s); });
    TCPClientHandler h(silent.Address());
    h.Timeout = 150ms;
    auto r = client(h).ReadHoldingRegisters(1, 0, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(r.error().source, Source::Network);
    // Closing ends the script's read at once; otherwise the server's destructor would sit out the
    // rest of its 2 s.
    ASSERT_TRUE(h.Close());
}

// The work done while an answer is on the way runs after the request is out, and its time
// does not count against the answer's time-out.
TEST(TcpTransport, MeanwhileRunsAfterTheWriteAndExtendsTheDeadline) {
    std::atomic<bool> requestSeen{false};
    ScriptServer server([&](int fd) {
        auto req = readExactly(fd, 12);
        requestSeen = true;
        std::this_thread::sleep_for(700ms);  // after the work below, past the time-out itself
        writeAll(fd, mbap(static_cast<std::uint16_t>(req[0] << 8 | req[1]), 5, {1, 3, 2, 0x00, 0x2A}));
        readExactly(fd, 1, 2s);
    });
    TCPClientHandler h(server.Address());
    h.Timeout = 300ms;
    bool sawRequest = false;
    int runs = 0;
    // It runs on the calling thread, so runs and sawRequest need no lock; requestSeen is set by
    // the server thread and is atomic.
    h.Meanwhile = [&] {
        ++runs;
        // Waits at most 200 * 5 ms = 1 s, so a transport that ran this before writing would fail
        // the check on sawRequest and not hang.
        for (int i = 0; i < 200 && !requestSeen; ++i) std::this_thread::sleep_for(5ms);
        sawRequest = requestSeen;
        // The work ends about 600 ms after the request and the answer comes at about 700 ms. That
        // is inside a 300 ms wait counted from the end of the work, but far past one counted from
        // the request.
        std::this_thread::sleep_for(600ms);  // twice the time-out
    };
    auto r = client(h).ReadHoldingRegisters(1, 0, 1);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, (Bytes{0x00, 0x2A}));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(sawRequest);
    ASSERT_TRUE(h.Close());
}

// The id belongs to the handler and not to the connection. If it restarted at 1 after a reconnect,
// requests on the new link would repeat ids already used.
TEST(TcpTransport, TransactionIdSurvivesReconnection) {
    std::vector<std::uint16_t> seen;
    std::mutex mu;
    ScriptServer server([&](int fd) {
        while (true) {
            auto req = readExactly(fd, 12, 2s);
            // A short read means that the client closed. Returning frees the server to accept the
            // second connection.
            if (req.size() < 12) return;
            std::uint16_t id = static_cast<std::uint16_t>(req[0] << 8 | req[1]);
            {
                std::lock_guard l(mu);
                seen.push_back(id);
            }
            writeAll(fd, mbap(id, 5, {1, 3, 2, 0, 7}));
        }
    });
    TCPClientHandler h(server.Address());
    h.Timeout = 2s;
    client c(h);
    ASSERT_TRUE(c.ReadHoldingRegisters(1, 0, 1));
    ASSERT_TRUE(h.Close());
    ASSERT_TRUE(h.Connect());
    auto again = c.ReadHoldingRegisters(1, 0, 1);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, (Bytes{0, 7}));
    ASSERT_TRUE(h.Close());
    // The server thread is still running here, so the vector is read under the same lock that
    // guards its writes.
    std::lock_guard l(mu);
    EXPECT_EQ(seen, (std::vector<std::uint16_t>{1, 2}));
}

TEST(Transport, IdleLinkIsClosed) {
    std::atomic<int> connections{0};
    ScriptServer server([&](int fd) {
        ++connections;
        while (true) {
            // The 3 s limit is far above the 50 ms idle time, so it is the client that closes the
            // link first and not the script.
            auto req = readExactly(fd, 12, 3s);
            if (req.size() < 12) return;
            writeAll(fd, mbap(static_cast<std::uint16_t>(req[0] << 8 | req[1]), 5, {1, 3, 2, 0, 7}));
        }
    });
    TCPClientHandler h(server.Address());
    h.Timeout = 2s;
    h.IdleTimeout = 50ms;
    std::vector<std::string> notes;
    std::mutex mu;
    // The idle close can be logged while the test is looking through the notes, so both sides take
    // mu. The prefix records the level, and the idle note is expected as an error.
    h.Logger = [&](LogLevel level, const std::string& m) {
        std::lock_guard l(mu);
        notes.push_back(std::string(level == LogLevel::Error ? "E " : "I ") + m);
    };
    client c(h);
    ASSERT_TRUE(c.ReadHoldingRegisters(1, 0, 1));
    auto end = std::chrono::steady_clock::now() + 5s;
    auto closed = [&] {
        std::lock_guard l(mu);
        for (auto& n : notes)
            if (n.rfind("E modbus: closing connection due to idle timeout: ", 0) == 0) return true;
        return false;
    };
    while (!closed() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(closed());
    ASSERT_TRUE(c.ReadHoldingRegisters(1, 0, 1));  // reopened on demand
    // One connection before the idle close and one after it; a link that had stayed open would
    // leave the count at 1.
    EXPECT_EQ(connections.load(), 2);
    std::lock_guard l(mu);
    // The log shows the whole frame in hex: id 1, protocol 0, length 6, unit 1, function 3, start
    // 0, quantity 1. The answer after it has length 5 and ends in the value 0007.
    EXPECT_EQ(notes.front(), "I modbus: sending 000100000006010300000001");
    EXPECT_EQ(notes[1], "I modbus: received 00010000000501030200" "07");
}

}  // namespace
