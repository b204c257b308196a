/*
 * Checks how configured points are packed into SNMP read requests, how an answer is shared out to
 * them again, and how configured client fields become session settings. Points go through
 * BuildReadGroups, which returns groups by PDU type holding parallel lists of points, identifiers
 * and names. GroupValues takes one such group with the answered bindings and gives one optional
 * text per point. The settings tests send ClientFields through ClientSettings and compare either
 * the exact refusal text or the values handed on. The answers are built by hand, so no agent has
 * to be running.
 */
#include <gtest/gtest.h>

#include "protocol/snmp/read_group.h"
#include "protocol/snmp/snmp_client.h"

namespace ranvex::protocol::snmp {
namespace {

using models::config::Point;
namespace psnmp = platform::snmp;

Point point(std::string code, std::string cid, std::string type) {
    Point p;
    p.Code = std::move(code);
    p.Cid1 = std::move(cid);
    p.ObjectType = std::move(type);
    return p;
}

TEST(SnmpReadGroups, AtMostSixtyPerPduTypeInPointOrder) {
    struct Case {
        std::string name;
        int get, getNext, other;
        std::vector<std::size_t> getSizes, nextSizes, otherSizes;
    };
    const Case cases[] = {
        {"61 GET", 61, 0, 0, {60, 1}, {}, {}},
        {"60 GET", 60, 0, 0, {60}, {}, {}},
        {"30 GET and 30 GETNEXT", 30, 30, 0, {30}, {30}, {}},
        {"121 GETNEXT and 2 GETBULK", 0, 121, 2, {}, {60, 60, 1}, {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The loop runs up to the largest count. With 121 GETNEXT and 2 GETBULK the first two
        // rounds add one point of both types and the other 119 rounds add GETNEXT points alone.
        std::vector<Point> points;
        // interleaved, so each type keeps its own order
        for (int i = 0; i < std::max({c.get, c.getNext, c.other}); ++i) {
            if (i < c.get) points.push_back(point("g" + std::to_string(i), "1.3.6.1.4.1.1." + std::to_string(i), "GET"));
            if (i < c.getNext)
                points.push_back(point("n" + std::to_string(i), ".1.3.6.1.4.1.2." + std::to_string(i), "GETNEXT"));
            // These points share one identifier, yet the expected group holds 2 entries: equal
            // identifiers are not merged.
            if (i < c.other) points.push_back(point("b" + std::to_string(i), "1.3.6.1.4.1.3", "GETBULK"));
        }
        auto groups = BuildReadGroups(points);
        auto sizes = [&](const std::string& type) {
            std::vector<std::size_t> out;
            // A type without points need not have an entry, so at() is called only after count().
            // A missing type then gives an empty list, which is what the cases expect.
            if (groups.count(type))
                for (const auto& g : groups.at(type)) {
                    // Oids and Points run in parallel: position i in one belongs to position i in
                    // the other.
                    EXPECT_EQ(g.Oids.size(), g.Points.size());
                    out.push_back(g.Oids.size());
                }
            return out;
        };
        EXPECT_EQ(sizes("GET"), c.getSizes);
        EXPECT_EQ(sizes("GETNEXT"), c.nextSizes);
        EXPECT_EQ(sizes("GETBULK"), c.otherSizes);
        // With 61 points, g0 to g59 fill the first group and g60 opens the second. Slot 59 of the
        // first group holds the identifier built from i = 59, now with the leading dot its point
        // lacked.
        if (c.get > 60) {
            EXPECT_EQ(groups.at("GET")[1].Points[0].Code, "g60");
            EXPECT_EQ(groups.at("GET")[0].Oids[59], ".1.3.6.1.4.1.1.59");
        }
    }
}

TEST(SnmpReadGroups, IdentifiersGetTheirLeadingDot) {
    auto groups = BuildReadGroups({point("a", "1.3.6.1.2.1.1.3.0", "GET"), point("b", ".1.3.6.1.2.1.1.5.0", "GET"),
                                   point("c", "", "GET")});
    const auto& g = groups.at("GET").at(0);
    // The empty identifier becomes "." and keeps its place, so the positions still line up with
    // the points.
    EXPECT_EQ(g.Oids, (std::vector<std::string>{".1.3.6.1.2.1.1.3.0", ".1.3.6.1.2.1.1.5.0", "."}));
    // The group's own point carries the dotted text too, not just the Oids list.
    EXPECT_EQ(g.Points[0].Cid1, ".1.3.6.1.2.1.1.3.0");
    EXPECT_TRUE(g.Names[0].has_value());
    EXPECT_FALSE(g.Names[2].has_value());  // "." is no identifier: the request fails
}

// Builds one answered binding with an integer value. The text must be a valid identifier, because
// the parse result is unwrapped with no fallback.
psnmp::VarBind bind(const std::string& oid, std::int64_t n) {
    psnmp::VarBind b;
    b.name = psnmp::ParseOid(oid).value();
    b.value.type = psnmp::tag::kInteger;
    b.value.integer = n;
    return b;
}

TEST(SnmpReadGroups, GetMatchesByNameGetNextByPosition) {
    // Points a and c ask for the same identifier, so both must receive the value of the later
    // binding, 1 and not 10. Point d gets no answer.
    auto groups = BuildReadGroups({point("a", "1.3.6.1.9.1", "GET"), point("b", "1.3.6.1.9.2", "GET"),
                                   point("c", "1.3.6.1.9.1", "GET"), point("d", "1.3.6.1.9.3", "GET")});
    const auto& g = groups.at("GET").at(0);
    // Answered out of order, one identifier twice (the later wins), one missing.
    auto values = GroupValues(true, g, {bind(".1.3.6.1.9.2", 2), bind(".1.3.6.1.9.1", 10), bind(".1.3.6.1.9.1", 1)});
    ASSERT_EQ(values.size(), 4u);
    EXPECT_EQ(values[0], "1");
    EXPECT_EQ(values[1], "2");
    EXPECT_EQ(values[2], "1");
    EXPECT_FALSE(values[3].has_value());

    auto next = BuildReadGroups({point("x", "1.3.6.1.9", "GETNEXT"), point("y", "1.3.6.1.8", "GETNEXT")});
    // The flag false selects matching by position. One binding for two points fills slot 0 and
    // leaves slot 1 without a value.
    auto byPosition = GroupValues(false, next.at("GETNEXT").at(0), {bind(".1.3.6.1.9.5", 5)});
    EXPECT_EQ(byPosition[0], "5");  // whatever its name
    EXPECT_FALSE(byPosition[1].has_value());
}

// An answer's names are matched as numbers, but a point's text matches only the dotted text
// of a name itself: one written with a leading zero names the same object and gets nothing.
TEST(SnmpReadGroups, GetMatchesTheNameTextNotItsNumber) {
    auto groups = BuildReadGroups({point("plain", "1.3.6.1.9.1", "GET"), point("zero", "1.3.6.1.9.01", "GET")});
    const auto& g = groups.at("GET").at(0);
    auto values = GroupValues(true, g, {bind(".1.3.6.1.9.1", 7)});
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], "7");
    EXPECT_FALSE(values[1].has_value());
}

// The base fields are a valid version 3 setup and each case spoils it. Where a case spoils two
// fields, the text tells which check comes first: version, then port, security level,
// authentication and last privacy.
TEST(SnmpClientSettings, RefusalsInOrderWithTheirTexts) {
    ClientFields base;
    base.Name = "agent";
    base.Code = "pi-1";
    base.Ip = "127.0.0.1";
    base.Version = 3;
    base.SecurityLevel = 1;
    base.AuthProtocol = "NoAuth";
    base.PrivacyProtocol = "NoPriv";
    struct Case {
        std::string name;
        std::function<void(ClientFields&)> change;
        std::string text;
    };
    const Case cases[] = {
        {"version 0 before a bad port", [](ClientFields& f) { f.Version = 0; f.Port = "16x"; },
         "协议实例Name=agent, code=pi-1的SNMP版本配置错误，值应为 1、2、3中的一个，当前值为0,停止运行"},
        {"port not a number", [](ClientFields& f) { f.Port = "16x"; f.SecurityLevel = 9; },
         "协议实例Name=agent, code=pi-1的端口配置错误，停止运行"},
        {"security level 5", [](ClientFields& f) { f.SecurityLevel = 5; f.AuthProtocol = ""; },
         "协议实例Name=agent, code=pi-1的SNMP安全级别配置错误，值应为 1、2、3、4中的一个，当前值为5,停止运行"},
        {"empty auth name at level 1", [](ClientFields& f) { f.AuthProtocol = ""; },
         "协议实例Name=agent, code=pi-1不支持当前配置的认证加密协议(authenticationProtocol)， 停止运行"},
        {"auth alias", [](ClientFields& f) { f.AuthProtocol = "SHA256"; f.PrivacyProtocol = "x"; },
         "协议实例Name=agent, code=pi-1不支持当前配置的认证加密协议(authenticationProtocol)SHA256， 停止运行"},
        {"priv AES128", [](ClientFields& f) { f.PrivacyProtocol = "AES128"; },
         "协议实例Name=agent, code=pi-1不支持当前配置的密钥加密方式(modType)AES128， 停止运行"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientFields f = base;
        c.change(f);
        auto s = ClientSettings(f, false);
        // Stops here on an unexpected success, since the next line reads the error.
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text, c.text);
    }
    // v1/v2c do not look at the v3 names.
    ClientFields v2 = base;
    v2.Version = 2;
    v2.AuthProtocol = "bogus";
    v2.SecurityLevel = 0;
    EXPECT_TRUE(ClientSettings(v2, false));
}

TEST(SnmpClientSettings, ValuesHandedToTheSession) {
    ClientFields f;
    f.Ip = "10.0.0.5";
    f.Version = 2;
    f.ReadCommunity = "reader";
    f.AuthPassword = "writer";
    struct Case {
        std::string port;
        std::uint16_t want;
    };
    // An empty port gives 161 and a plus sign is accepted. 70000 does not fit 16 bits and keeps
    // the low ones: 70000 - 65536 = 4464.
    for (const auto& c : {Case{"", 161}, Case{"70000", 4464}, Case{"1161", 1161}, Case{"+162", 162}}) {
        f.Port = c.port;
        EXPECT_EQ(ClientSettings(f, false)->port, c.want) << c.port;
    }
    // In version 2 the flag chooses the community: false takes ReadCommunity, true takes the text
    // held in AuthPassword.
    EXPECT_EQ(ClientSettings(f, false)->community, "reader");
    EXPECT_EQ(ClientSettings(f, true)->community, "writer");
    // 100 ms is the floor: zero, negative and smaller timeouts are raised to it, while 2500 below
    // is kept.
    for (std::int64_t t : {0, -5, 99}) {
        f.Timeout = t;
        EXPECT_EQ(ClientSettings(f, false)->timeout, std::chrono::milliseconds(100));
    }
    f.Timeout = 2500;
    f.Retries = 3;
    f.Transport = "tcp";
    auto s = ClientSettings(f, false);
    EXPECT_EQ(s->timeout, std::chrono::milliseconds(2500));
    EXPECT_EQ(s->retries, 3);
    EXPECT_TRUE(s->tcp);
    // The same 60 that bounds a read group, so a full group fits within the session's limit.
    EXPECT_EQ(s->maxOids, 60u);

    // Version 3 gives the same fields other roles: ReadCommunity holds the user name and
    // AuthPassword the authentication passphrase. The write flag, which switched the community
    // above, must therefore change none of the values checked here.
    ClientFields v3 = f;
    v3.Version = 3;
    v3.SecurityLevel = 3;
    v3.ReadCommunity = "user";
    v3.AuthProtocol = "SHA-256";
    v3.AuthPassword = "auth-pass";
    v3.PrivacyProtocol = "AES256C";
    v3.PrivPassword = "priv-pass";
    v3.ContextName = "ctx";
    for (bool write : {false, true}) {
        auto w = ClientSettings(v3, write);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->user, "user");  // both clients: the user name, not a community
        EXPECT_EQ(w->level, psnmp::SecurityLevel::AuthPriv);
        EXPECT_EQ(w->auth, psnmp::AuthProtocol::Sha256);
        EXPECT_EQ(w->priv, psnmp::PrivProtocol::Aes256C);
        EXPECT_EQ(w->authPassphrase, "auth-pass");
        EXPECT_EQ(w->contextName, "ctx");
    }
}

}  // namespace
}  // namespace ranvex::protocol::snmp
