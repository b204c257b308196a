#include "platform/net/udp_socket.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace {

using ranvex::ErrorKind;
using namespace ranvex::platform::net;
using namespace std::chrono_literals;

std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
const Ipv4 kLoopback = *ParseIpv4("127.0.0.1");

TEST(UdpSocket, SendsAndReceivesWithSenderAddress) {
    auto a = UdpSocket::Bind(0);
    auto b = UdpSocket::Bind(0);
    ASSERT_TRUE(a && b);
    ASSERT_NE((*a)->LocalPort(), 0);

    std::vector<std::uint8_t> buf(1500);
    auto none = (*b)->ReceiveFrom(buf, Clock::now() + 50ms);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, ErrorKind::Timeout);

    // A full Ethernet payload, then a short one: each arrives whole, in order.
    std::string large(1472, 'L');
    ASSERT_TRUE((*a)->SendTo(kLoopback, (*b)->LocalPort(), bytes(large), Clock::now() + 2s));
    ASSERT_TRUE((*a)->SendTo(kLoopback, (*b)->LocalPort(), bytes("short"), Clock::now() + 2s));
    auto d = (*b)->ReceiveFrom(buf, Clock::now() + 2s);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->Size, large.size());
    EXPECT_FALSE(d->Truncated);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + d->Size), large);
    EXPECT_EQ(d->FromIp, kLoopback);
    EXPECT_EQ(d->FromPort, (*a)->LocalPort());

    // A buffer too small for the datagram: the head is kept and the cut reported.
    std::uint8_t small[3];
    auto cut = (*b)->ReceiveFrom(small, Clock::now() + 2s);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->Size, 3u);
    EXPECT_TRUE(cut->Truncated);
    EXPECT_EQ(std::string(small, small + 3), "sho");
}

TEST(UdpSocket, DirectedBroadcastAndAPortHeldAlone) {
    // A directed broadcast of the loopback subnet reaches a socket bound to all addresses,
    // with no socket option on the receiving side.
    auto rx = UdpSocket::Bind(0);
    ASSERT_TRUE(rx);
    auto tx = UdpSocket::Bind(0);
    ASSERT_TRUE(tx);
    auto broadcast = ParseIpv4Prefix("127.0.0.1/8")->Broadcast();
    ASSERT_TRUE((*tx)->SendTo(broadcast, (*rx)->LocalPort(), bytes("who-is"), Clock::now() + 2s));
    std::vector<std::uint8_t> buf(1500);
    auto d = (*rx)->ReceiveFrom(buf, Clock::now() + 2s);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + d->Size), "who-is");

    // A second socket on the port is refused; once the first is closed, the port is free
    // at once.
    const std::uint16_t port = (*rx)->LocalPort();
    auto again = UdpSocket::Bind(port);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "listen udp :" + std::to_string(port) + ": bind: address already in use");
    for (int i = 0; i < 20; ++i) {
        (*rx)->Close();
        rx = UdpSocket::Bind(port);
        ASSERT_TRUE(rx) << i << ": " << rx.error().message;
    }
}

TEST(UdpSocket, CloseWakesABlockedReceive) {
    auto s = UdpSocket::Bind(0);
    ASSERT_TRUE(s);
    auto pending = std::async(std::launch::async, [&] {
        std::vector<std::uint8_t> buf(1500);
        return (*s)->ReceiveFrom(buf);
    });
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    (*s)->Close();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Closed);
    EXPECT_EQ((*s)->SendTo(kLoopback, 9, bytes("x")).error().kind, ErrorKind::Closed);
}

}  // namespace
