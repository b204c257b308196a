/*
 * Checks the UDP data link from the bottom up: picking an interface's IPv4 address, deriving the
 * link's own and broadcast addresses from it, then real traffic on loopback. An address travels as
 * a CIDR string until ResolveLink turns it and a port into six octets, four of IPv4 address and
 * two of port, high octet first. The tests share no state. The one on the system's interfaces
 * creates and deletes its own veth pair, so it has to run inside the test network namespace.
 */
#include <gtest/gtest.h>

#include <future>

#include "internal/bacnet/datalink/datalink.h"
#include "platform/net/address.h"
#include "platform/net/udp_socket.h"
#include "support/netns.h"

namespace {

using namespace std::chrono_literals;
using namespace ranvex::internal::bacnet;
using namespace ranvex::internal::bacnet::datalink;
using btypes::Address;
using btypes::Octets;
namespace net = ranvex::platform::net;

TEST(Datalink, InterfaceAddressChoice) {
    // The IPv6 entry stands first under "Ethernet", so a lookup that merely took the first address
    // would fail.
    const std::vector<InterfaceAddresses> list = {
        {"Ethernet", {"fe80::1/64", "192.168.1.10/24"}},
        {"v6only", {"fe80::2/64", "2001:db8::2/64"}},
        {"bare", {}},
    };
    auto eth = FindCIDRAddress("Ethernet", list);
    ASSERT_TRUE(eth);
    EXPECT_EQ(*eth, "192.168.1.10/24");
    EXPECT_EQ(FindCIDRAddress("v6only", list).error().message,
              "no valid broadcasting address was found on interface v6only");
    EXPECT_EQ(FindCIDRAddress("bare", list).error().message, "interface bare has no addresses");
    EXPECT_FALSE(FindCIDRAddress("missing", list));
}

// The system's own interface list: a veth end holding only an IPv6 address,
// and its other end (down, so without even a link-local one) holding none.
TEST(Datalink, InterfacesOfTheSystem) {
    RANVEX_REQUIRE_TEST_NETNS();
    // With nodad the IPv6 address skips duplicate address detection and is usable at once.
    ASSERT_TRUE(ranvex::testsupport::Shell(
        "ip link add rvx6a type veth peer name rvx6b && ip -6 addr add fd00:77::1/64 dev rvx6a nodad && "
        "ip link set rvx6a up"));
    struct Case {
        std::string name, want;
    };
    const Case cases[] = {
        {"rvx6a", "no valid broadcasting address was found on interface rvx6a"},
        {"rvx6b", "interface rvx6b has no addresses"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cidr = FindCIDRAddress(c.name);
        ASSERT_FALSE(cidr);
        EXPECT_EQ(cidr.error().message, c.want);
        // Opening the link by name has to pass on the lookup's own error text, not replace it.
        auto link = NewUDPDataLink(c.name, 0);
        ASSERT_FALSE(link);
        EXPECT_EQ(link.error().message, c.want);
    }
    // The IPv6 address stays in place, so the lookup must pass over it, and must read the system's
    // list afresh after the failure above.
    ASSERT_TRUE(ranvex::testsupport::Shell("ip addr add 10.77.6.1/24 dev rvx6a"));
    auto v4 = FindCIDRAddress("rvx6a");
    ASSERT_TRUE(v4) << v4.error().message;
    EXPECT_EQ(*v4, "10.77.6.1/24");
    // Deleting one end of a veth pair removes the other too.
    ranvex::testsupport::Shell("ip link del rvx6a");
}

TEST(Datalink, OwnAndBroadcastAddresses) {
    struct Case {
        std::string_view iface;
        int port;
        Octets my, broadcast;
    };
    const Case cases[] = {
        {"192.168.1.10/24", 47809, {192, 168, 1, 10, 0xBA, 0xC1}, {192, 168, 1, 255, 0xBA, 0xC0}},
        {"10.0.0.5/8", 0, {10, 0, 0, 5, 0xBA, 0xC0}, {10, 255, 255, 255, 0xBA, 0xC0}},
        {"10.0.0.5/32", 1234, {10, 0, 0, 5, 0x04, 0xD2}, {10, 0, 0, 5, 0xBA, 0xC0}},
        {"10.0.0.4/31", 1, {10, 0, 0, 4, 0, 1}, {10, 0, 0, 5, 0xBA, 0xC0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.iface));
        auto r = ResolveLink(c.iface, c.port);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->my.Mac, c.my);
        EXPECT_EQ(r->my.MacLen, 6);
        EXPECT_EQ(r->my.Net, 0);
        EXPECT_EQ(r->broadcast.Mac, c.broadcast);
    }
    // Refused in turn: an IPv6 address, text that is no address, and a port above 65535.
    EXPECT_FALSE(ResolveLink("2001:db8::1/64", 0));
    EXPECT_FALSE(ResolveLink("not-an-address/24", 0));
    EXPECT_FALSE(ResolveLink("10.0.0.1/24", 70000));
    Octets mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
    EXPECT_EQ(IPPortToAddress(mapped, 47808).Mac, (Octets{10, 1, 2, 3, 0xBA, 0xC0}));
}

TEST(Datalink, ReceiveSendAndClose) {
    auto probe = net::UdpSocket::Bind(0);
    ASSERT_TRUE(probe);
    // The system chose this free port; the probe gives it up before the link binds it.
    int port = (*probe)->LocalPort();
    (*probe)->Close();
    auto link = NewUDPDataLinkFromIP("127.0.0.1", 8, port);
    ASSERT_TRUE(link) << link.error().message;
    EXPECT_EQ((*link)->GetMyAddress().Mac[4] << 8 | (*link)->GetMyAddress().Mac[5], port);

    auto peer = net::UdpSocket::Bind(0);
    ASSERT_TRUE(peer);
    Octets hello{0x81, 0x0A, 0x00, 0x04};
    ASSERT_TRUE((*peer)->SendTo(*net::ParseIpv4("127.0.0.1"), static_cast<std::uint16_t>(port), hello));
    std::vector<std::uint8_t> buf(kReceiveBuffer);
    auto got = (*link)->Receive(buf);
    ASSERT_TRUE(got) << got.error().message;
    // All four octets count, so Receive hands over the header unstripped.
    EXPECT_EQ(got->size, 4u);
    EXPECT_EQ(got->from.MacLen, 6);
    int peerPort = (*peer)->LocalPort();
    EXPECT_EQ(got->from.Mac, (Octets{127, 0, 0, 1, static_cast<std::uint8_t>(peerPort >> 8),
                                     static_cast<std::uint8_t>(peerPort)}));

    // And back to the sender, by its six-octet address.
    ASSERT_TRUE((*link)->Send(Octets{1, 2, 3}, nullptr, got->from));
    std::vector<std::uint8_t> pbuf(1500);
    // The deadline turns a lost datagram into a failure instead of a hang.
    auto back = (*peer)->ReceiveFrom(pbuf, net::Clock::now() + 10s);
    ASSERT_TRUE(back);
    // Three octets out, three in: Send adds no framing of its own.
    EXPECT_EQ(back->Size, 3u);

    // Only the IPv4 part, without the two port octets; the error reports the length found, 4.
    Address shortMac;
    shortMac.Mac = {127, 0, 0, 1};
    auto bad = (*link)->Send(Octets{1}, nullptr, shortMac);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "mac is too short at 4");

    // Close from another thread ends a receive that waits without a time-out.
    auto waiting = std::async(std::launch::async, [&] { return (*link)->Receive(buf); });
    // Still pending after 100 ms, so the receive has not returned before Close is called.
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE((*link)->Close());
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE((*link)->Send(Octets{1}, nullptr, got->from));
    // The port is free once Close returns.
    auto again = NewUDPDataLinkFromIP("127.0.0.1", 8, port);
    EXPECT_TRUE(again) << again.error().message;
}

}  // namespace
