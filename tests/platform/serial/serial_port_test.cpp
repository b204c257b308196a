/*
 * Exercises the serial port on a pair of linked pseudo-terminals, where bytes written at one end
 * come out at the other, so no hardware is needed. Each test makes its own pair and opens its ends
 * by path. Calls report through results, so a test asserts success before it uses a port and
 * compares the error kind where a refusal is wanted.
 */
#include "platform/serial/serial_port.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "peers/modbus/pty_pair.h"

namespace {

using ranvex::ErrorKind;
using ranvex::platform::serial::Mode;
using ranvex::platform::serial::Parity;
using ranvex::platform::serial::Port;
using ranvex::platform::serial::StopBits;
using ranvex::testpeers::PtyPair;
using namespace std::chrono_literals;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Reads until n bytes arrived or a read times out.
std::string readUpTo(Port& p, std::size_t n) {
    // One read may bring only part of what was written, so the pieces are joined. A read can also
    // take the total past n, so the comparison in a test catches surplus bytes.
    std::string out;
    std::uint8_t buf[64];
    while (out.size() < n) {
        auto r = p.Read(buf);
        if (!r || *r == 0) break;
        out.append(reinterpret_cast<char*>(buf), *r);
    }
    return out;
}

TEST(SerialPort, OpenErrorsAreTyped) {
    auto missing = Port::Open("/dev/ranvex-no-such-port", Mode{});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

    PtyPair pty;
    ASSERT_TRUE(pty.Ready());
    // The path exists and is not open yet, so only the rate can be the reason for the refusal.
    auto bad = Port::Open(pty.A(), Mode{.baudRate = 12345});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::Invalid);

    auto first = Port::Open(pty.A(), Mode{});
    ASSERT_TRUE(first) << first.error().message;
    auto second = Port::Open(pty.A(), Mode{});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, ErrorKind::Busy);
    // Freed once the holder closes.
    ASSERT_TRUE((*first)->Close());
    EXPECT_TRUE(Port::Open(pty.A(), Mode{}));
}

TEST(SerialPort, ExchangeTimeoutAndFlush) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ready());
    auto a = Port::Open(pty.A(), Mode{.baudRate = 19200, .dataBits = 7, .parity = Parity::Even, .stopBits = StopBits::Two});
    auto b = Port::Open(pty.B(), Mode{});
    ASSERT_TRUE(a && b);
    (*a)->SetReadTimeout(200ms);
    (*b)->SetReadTimeout(200ms);

    // Nothing sent: the read returns empty after the time-out, not an error.
    std::uint8_t buf[16];
    auto none = (*b)->Read(buf);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);

    ASSERT_TRUE((*a)->Write(bytes("hello")));
    EXPECT_EQ(readUpTo(**b, 5), "hello");

    // Bytes pending before a flush are never read afterwards.
    ASSERT_TRUE((*a)->Write(bytes("stale")));
    // Takes the s of stale and leaves tale for the flush to discard; without the flush the next
    // read would start with tale.
    ASSERT_TRUE((*b)->Read(std::span(buf, 1)));  // wait for arrival
    ASSERT_TRUE((*b)->FlushInput());
    ASSERT_TRUE((*a)->Write(bytes("fresh")));
    EXPECT_EQ(readUpTo(**b, 5), "fresh");
}

TEST(SerialPort, ClosedAndVanishedPortsReportClosed) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ready());
    auto a = Port::Open(pty.A(), Mode{});
    ASSERT_TRUE(a);
    (*a)->SetReadTimeout(2s);
    pty.Stop();  // the other end goes away
    std::uint8_t buf[4];
    // A read that merely ran into its time-out would succeed with 0 bytes and fail the test.
    auto r = (*a)->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Closed) << r.error().message;

    ASSERT_TRUE((*a)->Close());
    // Closing twice is allowed and succeeds again.
    EXPECT_TRUE((*a)->Close());
    for (auto kind : {(*a)->Read(buf).error().kind, (*a)->Write(bytes("x")).error().kind})
        EXPECT_EQ(kind, ErrorKind::Closed);
}

}  // namespace
