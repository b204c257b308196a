/*
 * Checks the BACnet helpers without a network: the six-byte form of an address and port, the rules
 * for addresses, prefixes and ports, and the stack's log. The first two groups compare plain calls
 * with fixed results. The log has one shared sink, so its test installs a recording one, logs, and
 * takes it out again before looking at what arrived.
 */
#include <gtest/gtest.h>

#include "internal/bacnet/helpers/ipbytes.h"
#include "internal/bacnet/helpers/validation.h"
#include "internal/bacnet/log/log.h"

namespace {

using namespace ranvex::internal::bacnet;
using namespace ranvex::internal::bacnet::helpers;
using btypes::Octets;

TEST(Ipbytes, AddressAndPort) {
    auto a = ipbytes::New("192.168.1.20", 47808);
    ASSERT_TRUE(a);
    // Four address bytes, then the port with its high byte first: 20 is 0x14 and 47808 is 0xBAC0.
    EXPECT_EQ(*a, (Octets{0xC0, 0xA8, 0x01, 0x14, 0xBA, 0xC0}));
    // An IPv4-mapped IPv6 address is reduced to the IPv4 address inside it.
    auto mapped = ipbytes::New("::ffff:10.1.2.3", 1);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, (Octets{0x0A, 0x01, 0x02, 0x03, 0x00, 0x01}));
    // Anything else has no IPv4 address to send to.
    for (const char* bad : {"controller.local", "", "fe80::1", "1.2.3", "1.2.3.4.5", "256.1.1.1"}) {
        auto r = ipbytes::New(bad, 47808);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message, std::string("ip ") + bad + " is not an IPv4 address");
    }
}

TEST(Validation, AddressesPrefixesPorts) {
    EXPECT_EQ(validation::NormaliseIPAddr("10.0.0.1/32"), "10.0.0.1");
    EXPECT_EQ(validation::NormaliseIPAddr("::1/128"), "::1");
    // A /128 is dropped from an IPv4 address too, but /32 means a single host just for IPv4, so
    // "::/32" keeps its prefix.
    EXPECT_EQ(validation::NormaliseIPAddr("10.0.0.1/128"), "10.0.0.1");
    EXPECT_EQ(validation::NormaliseIPAddr("10.0.0.1/24"), "10.0.0.1/24");
    EXPECT_EQ(validation::NormaliseIPAddr("::/32"), "::/32");
    for (const char* ok : {"10.0.0.1/32", "::1/128", "10.0.0.1/128", "10.0.0.1", "2001:db8::1"}) {
        EXPECT_TRUE(validation::ValidIP(ok)) << ok;
    }
    for (const char* bad : {"10.0.0.1/24", "::/32", "", "host"}) EXPECT_FALSE(validation::ValidIP(bad)) << bad;

    EXPECT_TRUE(validation::ValidCIDR("10.0.0.1", 24));
    EXPECT_TRUE(validation::ValidCIDR("10.0.0.1", 32));
    EXPECT_FALSE(validation::ValidCIDR("10.0.0.1", 33));
    EXPECT_FALSE(validation::ValidCIDR("10.0.0.1", -1));
    EXPECT_TRUE(validation::ValidCIDR("2001:db8::", 64));

    // Port 0 passes. The wide type lets 65536 arrive as itself instead of wrapping to 0.
    for (long long p : {0LL, 1LL, 47808LL, 65535LL}) EXPECT_TRUE(validation::ValidPort(p)) << p;
    for (long long p : {-1LL, 65536LL, 99999LL}) EXPECT_FALSE(validation::ValidPort(p)) << p;
}

struct Captured : log::Sink {
    struct Line {
        std::string level, msg;
        log::Fields fields;
    };
    std::vector<Line> lines;
    void Write(log::Level level, std::string_view msg, const log::Fields& f) override {
        const char* name = level == log::Level::Debug ? "debug" : level == log::Level::Error ? "error" : "info";
        lines.push_back({name, std::string(msg), f});
    }
};

TEST(StackLog, SilentUntilSetThenOneFieldPerError) {
    log::SetLogger(nullptr);
    // Lines logged with no sink are dropped, not kept for the next one: the count of 3 below
    // leaves them out.
    log::Error("before", {ranvex::Error("x")});
    log::Debug("before");

    auto sink = std::make_shared<Captured>();
    log::SetLogger(sink);
    log::Error("bare", {std::nullopt});
    // An empty optional adds no field, so three entries give two.
    log::Error("two", {ranvex::Error("first"), std::nullopt, ranvex::Error("second")});
    log::Debug("dbg", {{"k", "v"}});
    log::SetLogger(nullptr);

    ASSERT_EQ(sink->lines.size(), 3u);
    EXPECT_EQ(sink->lines[0].msg, "bare");
    EXPECT_TRUE(sink->lines[0].fields.empty());
    EXPECT_EQ(sink->lines[1].fields, (log::Fields{{"error", "first"}, {"error", "second"}}));
    EXPECT_EQ(sink->lines[2].level, "debug");
}

}  // namespace
