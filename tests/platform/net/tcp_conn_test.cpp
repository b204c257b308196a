/*
 * Checks the blocking-style Conn against a raw loopback peer: refused and malformed dials, then
 * one connection taken through exchange, deadlines, a cut frame and closing. Deadlines are set on
 * the connection and stay in force for later calls, rather than being passed to each call. The
 * steps of the long test build on each other, since each read depends on the bytes left by the one
 * before.
 */
#include "platform/net/tcp_conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/net/listener.h"

#include <chrono>
#include <string>
#include <vector>

namespace {

using ranvex::ErrorKind;
using ranvex::platform::net::Clock;
using ranvex::platform::net::Conn;
using namespace std::chrono_literals;

// Returns a copy; as a temporary argument it lives until the Write call has returned.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(TcpConn, RefusedConnectIsConnectKind) {
    int port;
    {
        Listener l;
        port = l.port;
    }  // closed: nobody listens there now
    auto c = Conn::Dial("127.0.0.1:" + std::to_string(port), 1s);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, ErrorKind::Connect) << c.error().message;
    EXPECT_NE(c.error().message.find("dial tcp"), std::string::npos);

    auto noPort = Conn::Dial("127.0.0.1", 1s);
    ASSERT_FALSE(noPort);
    EXPECT_EQ(noPort.error().kind, ErrorKind::Connect);
}

TEST(TcpConn, ExchangeDeadlinesAndEndOfStream) {
    Listener l;
    auto c = Conn::Dial(l.Address(), 1s);
    ASSERT_TRUE(c) << c.error().message;
    int peer = l.Accept();
    ASSERT_GE(peer, 0);

    ASSERT_TRUE((*c)->Write(bytes("ping")));
    char got[4];
    // MSG_WAITALL makes recv wait for all four bytes, so a split delivery does not fail the check.
    ASSERT_EQ(::recv(peer, got, 4, MSG_WAITALL), 4);
    ::send(peer, "pong!", 5, 0);
    std::uint8_t buf[4];
    (*c)->SetDeadline(Clock::now() + 2s);
    // Takes four of the five bytes of "pong!", leaving "!" as the single byte that the read with a
    // passed deadline must return.
    ASSERT_TRUE((*c)->ReadFull(buf));
    EXPECT_EQ(std::string(buf, buf + 4), "pong");

    // A passed deadline still hands over what is waiting, then times out.
    (*c)->SetReadDeadline(Clock::now());
    auto rest = (*c)->Read(buf);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, 1u);
    auto timedOut = (*c)->Read(buf);
    ASSERT_FALSE(timedOut);
    EXPECT_EQ(timedOut.error().kind, ErrorKind::Timeout);
    EXPECT_NE(timedOut.error().message.find("read tcp"), std::string::npos);

    (*c)->SetDeadline(Clock::now() + 100ms);
    auto waited = (*c)->Read(buf);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind, ErrorKind::Timeout);

    // The peer closes half-way through a frame.
    (*c)->SetDeadline(Clock::now() + 2s);
    ::send(peer, "ab", 2, 0);
    ::close(peer);
    // Only two of the four bytes wanted arrive before the end, so this is a cut frame; the next
    // read, with nothing pending, gets plain "EOF".
    auto cut = (*c)->ReadFull(buf);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ErrorKind::Read);
    EXPECT_EQ(cut.error().message, "unexpected EOF");
    auto eof = (*c)->Read(buf);
    ASSERT_FALSE(eof);
    EXPECT_EQ(eof.error().message, "EOF");

    ASSERT_TRUE((*c)->Close());
    // A second Close succeeds too, while a later Write fails with kind Write, not Closed.
    EXPECT_TRUE((*c)->Close());
    EXPECT_EQ((*c)->Write(bytes("x")).error().kind, ErrorKind::Write);
}

}  // namespace
