#include "platform/net/address.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using ranvex::ErrorKind;
using namespace ranvex::platform::net;

TEST(Ipv4Address, ParsesOnlyStrictDottedQuads) {
    struct Case {
        const char* text;
        const char* want;  // nullptr: refused
    };
    // Refused are wrong counts of parts, empty parts, values over 255, signs, blanks, hex and
    // leading zeros such as 01, which some parsers read as octal.
    const Case cases[] = {
        {"192.168.1.10", "192.168.1.10"}, {"0.0.0.0", "0.0.0.0"}, {"255.255.255.255", "255.255.255.255"},
        {"10.0.0.1", "10.0.0.1"},
        {"", nullptr}, {"abc", nullptr}, {"localhost", nullptr}, {"1.2.3", nullptr}, {"1.2.3.4.5", nullptr},
        {"256.1.1.1", nullptr}, {"1.2.3.-4", nullptr}, {"01.2.3.4", nullptr}, {"1.2.3.4 ", nullptr},
        {" 1.2.3.4", nullptr}, {"1..3.4", nullptr}, {"1.2.3.", nullptr}, {"::1", nullptr}, {"1.2.3.4/24", nullptr},
        {"1234.1.1.1", nullptr}, {"0x7f.0.0.1", nullptr},
    };
    for (const auto& c : cases) {
        auto ip = ParseIpv4(c.text);
        if (c.want) {
            ASSERT_TRUE(ip) << c.text;
            EXPECT_EQ(ip->String(), c.want);
        } else {
            // The message is built only when the check fails, that is when ip does hold a value,
            // so the dereference is valid.
            ASSERT_FALSE(ip) << c.text << " gave " << ip->String();
            EXPECT_EQ(ip.error().kind, ErrorKind::Invalid);
        }
    }
}

TEST(Ipv4Address, PrefixesAndDirectedBroadcast) {
    struct Case {
        const char* text;
        const char* mask;
        const char* network;
        const char* broadcast;
    };
    const Case cases[] = {
        {"192.168.1.10/24", "255.255.255.0", "192.168.1.0", "192.168.1.255"},
        {"10.1.2.3/8", "255.0.0.0", "10.0.0.0", "10.255.255.255"},
        {"172.16.5.4/20", "255.255.240.0", "172.16.0.0", "172.16.15.255"},
        {"192.168.1.10/0", "0.0.0.0", "0.0.0.0", "255.255.255.255"},
        {"192.168.1.10/30", "255.255.255.252", "192.168.1.8", "192.168.1.11"},
        // Point-to-point links have no broadcast address: the address itself.
        {"192.168.1.10/31", "255.255.255.254", "192.168.1.10", "192.168.1.10"},
        {"192.168.1.10/32", "255.255.255.255", "192.168.1.10", "192.168.1.10"},
    };
    for (const auto& c : cases) {
        auto p = ParseIpv4Prefix(c.text);
        ASSERT_TRUE(p) << c.text;
        // A prefix keeps the full address it was parsed from; the host bits are cleared only by
        // Network().
        EXPECT_EQ(p->String(), c.text);
        EXPECT_EQ(p->Mask().String(), c.mask) << c.text;
        EXPECT_EQ(p->Network().String(), c.network) << c.text;
        EXPECT_EQ(p->Broadcast().String(), c.broadcast) << c.text;
    }
    auto p = ParseIpv4Prefix("192.168.1.10/24");
    EXPECT_TRUE(p->Contains(*ParseIpv4("192.168.1.200")));
    EXPECT_FALSE(p->Contains(*ParseIpv4("192.168.2.1")));

    // The length must be there, lie within 0 to 32 and have no leading zero, so /024 is refused
    // although /24 passes.
    for (const char* bad : {"192.168.1.10", "192.168.1.10/", "192.168.1.10/33", "192.168.1.10/-1", "192.168.1.10/024",
                            "x.y.z.w/24", "/24", "192.168.1.10/24/1", "fe80::1/64"}) {
        auto r = ParseIpv4Prefix(bad);
        EXPECT_FALSE(r) << bad;
        if (!r) {
            EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
        }
    }
}

TEST(NetworkInterfaces, ListsLoopbackWithItsPrefix) {
    auto list = Interfaces();
    ASSERT_TRUE(list) << list.error().message;
    auto lo = std::find_if(list->begin(), list->end(), [](const Interface& i) { return i.Loopback; });
    ASSERT_NE(lo, list->end());
    EXPECT_FALSE(lo->Name.empty());
    EXPECT_GT(lo->Index, 0u);
    EXPECT_TRUE(lo->Up);
    auto addr = std::find_if(lo->Addresses.begin(), lo->Addresses.end(),
                             [](const Ipv4Prefix& p) { return p.Address.String() == "127.0.0.1"; });
    ASSERT_NE(addr, lo->Addresses.end());
    // With 8 network bits the other 24 are set for the broadcast, giving 127.255.255.255.
    EXPECT_EQ(addr->Length, 8);
    EXPECT_EQ(addr->Broadcast().String(), "127.255.255.255");
    // Every name appears once.
    for (const auto& i : *list)
        EXPECT_EQ(std::count_if(list->begin(), list->end(), [&](const Interface& j) { return j.Name == i.Name; }), 1);
}

}  // namespace
