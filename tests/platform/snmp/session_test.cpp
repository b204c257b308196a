/*
 * Checks SNMP sessions over loopback, mostly against one snmpd that the fixture's tests share, and
 * against a scripted agent for the matching of answers to requests. A test fills in Settings,
 * connects a Session, reads or writes through it and compares the answers, usually as text. The
 * agent keeps what is written for the rest of the suite, so a change to rows that other tests read
 * has to be undone. Where a failure shows depends on the settings: a v2c connect over UDP sends
 * nothing, while TCP and v3 can already fail at connect.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "peers/modbus/peer_process.h"
#include "peers/snmpd/snmpd_peer.h"
#include "platform/snmp/session.h"

namespace ranvex::platform::snmp {
namespace {

using testpeers::SnmpdPeer;

Oid oidOf(const std::string& text) { return ParseOid(text).value(); }

class SnmpSessionTest : public ::testing::Test {
protected:
    // Started once for the suite, so values set by one test are seen by the next. The static
    // helper base reads the port from this peer, and v3 builds on base, so both work only between
    // this call and the teardown.
    static void SetUpTestSuite() { peer_ = new SnmpdPeer(); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    // A dead agent stops the test here with the agent's log, before it could show up as a puzzling
    // time-out.
    void SetUp() override { ASSERT_TRUE(peer_->Running()) << peer_->Log(); }

    // Common settings with the read community; a test overrides just the fields it is about, such
    // as the community for writing or the port of an absent agent.
    static Settings base(Version version, bool tcp = false) {
        Settings s;
        s.host = "127.0.0.1";
        s.port = static_cast<std::uint16_t>(peer_->Port());
        s.tcp = tcp;
        s.version = version;
        s.community = SnmpdPeer::kReadCommunity;
        s.timeout = std::chrono::milliseconds(2000);  // generous: the agent is slow under a loaded machine
        s.retries = 1;
        return s;
    }

    static Settings v3(const testpeers::SnmpUser& u) {
        Settings s = base(Version::V3);
        s.user = u.name;
        // The level follows from which algorithms the user has: SHA with AES gives AuthPriv, SHA
        // alone AuthNoPriv, and neither NoAuthNoPriv.
        s.level = u.priv.empty() ? (u.auth.empty() ? SecurityLevel::NoAuthNoPriv : SecurityLevel::AuthNoPriv)
                                 : SecurityLevel::AuthPriv;
        // snmpd's words to ours
        const std::pair<std::string, std::string> auth[] = {{"", "NoAuth"}, {"MD5", "MD5"}, {"SHA", "SHA"},
                                                            {"SHA-224", "SHA-224"}, {"SHA-256", "SHA-256"},
                                                            {"SHA-384", "SHA-384"}, {"SHA-512", "SHA-512"}};
        const std::pair<std::string, std::string> priv[] = {{"", "NoPriv"},         {"DES", "DES"},
                                                            {"AES", "AES"},         {"AES-192", "AES192"},
                                                            {"AES-256", "AES256"},  {"AES-192-C", "AES192C"},
                                                            {"AES-256-C", "AES256C"}};
        // A user without an algorithm has an empty word, which maps to NoAuth or NoPriv. A word
        // missing from the tables would leave the default of Settings in place, so a new algorithm
        // among the peer's users needs a row here.
        for (const auto& [theirs, ours] : auth)
            if (theirs == u.auth) s.auth = *AuthProtocolByName(ours);
        for (const auto& [theirs, ours] : priv)
            if (theirs == u.priv) s.priv = *PrivProtocolByName(ours);
        s.authPassphrase = u.authPass;
        s.privPassphrase = u.privPass;
        return s;
    }

    // Joins name and value, so one comparison checks both along with the order of the bindings,
    // and a failure prints readable text.
    static std::vector<std::string> texts(const std::vector<VarBind>& binds) {
        std::vector<std::string> out;
        for (const auto& b : binds) out.push_back(FormatOid(b.name) + "=" + ValueText(b.value));
        return out;
    }

    static SnmpdPeer* peer_;
};

SnmpdPeer* SnmpSessionTest::peer_ = nullptr;

// Rows .1 to .9 in the order they are requested, so index i holds row i + 1. Row .7 holds 2^64 -
// 1, the largest value a Counter64 can carry.
const std::vector<std::string> kTypedWant = {
    ".1.3.6.1.4.1.424242.2.1=4000000000", ".1.3.6.1.4.1.424242.2.2=42",
    ".1.3.6.1.4.1.424242.2.3=12345",      ".1.3.6.1.4.1.424242.2.4=10.1.2.3",
    ".1.3.6.1.4.1.424242.2.5=.1.3.6.1.2.1", ".1.3.6.1.4.1.424242.2.6=ab\xEF\xBF\xBD",
    ".1.3.6.1.4.1.424242.2.7=18446744073709551615", ".1.3.6.1.4.1.424242.2.8=abc",
    ".1.3.6.1.4.1.424242.2.9=-5",
};

TEST_F(SnmpSessionTest, ReadsEveryTypeOverV1AndV2cOnUdpAndTcp) {
    for (auto version : {Version::V1, Version::V2c}) {
        for (bool tcp : {false, true}) {
            SCOPED_TRACE(std::string(version == Version::V1 ? "v1" : "v2c") + (tcp ? " tcp" : " udp"));
            auto s = Session::Connect(base(version, tcp));
            ASSERT_TRUE(s) << s.error().message;
            std::vector<Oid> names;
            for (int i = 1; i <= 9; ++i) names.push_back(oidOf(std::string(SnmpdPeer::kTyped) + "." + std::to_string(i)));
            auto got = (*s)->Get(names);
            if (version == Version::V1) {
                // Counter64 cannot travel in v1: the agent refuses the whole request.
                ASSERT_FALSE(got);
                // Index 6 is row .7, the Counter64. It is taken out of the request and of the
                // expected list alike, which leaves eight entries still in step.
                names.erase(names.begin() + 6);
                got = (*s)->Get(names);
                ASSERT_TRUE(got) << got.error().message;
                auto want = kTypedWant;
                want.erase(want.begin() + 6);
                EXPECT_EQ(texts(*got), want);
            } else {
                ASSERT_TRUE(got) << got.error().message;
                EXPECT_EQ(texts(*got), kTypedWant);
            }
            // GetNext gives the first row after each name, separately for each binding: the
            // table's root leads to its row .1, and row .41 leads to row .42.
            auto next = (*s)->GetNext({oidOf(SnmpdPeer::kTyped), oidOf(std::string(SnmpdPeer::kIntegers) + ".41")});
            ASSERT_TRUE(next) << next.error().message;
            EXPECT_EQ(texts(*next), (std::vector<std::string>{".1.3.6.1.4.1.424242.2.1=4000000000",
                                                              ".1.3.6.1.4.1.424242.1.42=42"}));
        }
    }
}

TEST_F(SnmpSessionTest, ReadsWithEveryV3User) {
    // Each user connects afresh over both transports, so every combination of algorithms listed
    // for the agent has to get through discovery and an answered read.
    for (const auto& u : SnmpdPeer::Users()) {
        for (bool tcp : {false, true}) {
            SCOPED_TRACE(u.name + (tcp ? " tcp" : " udp"));
            Settings s = v3(u);
            s.tcp = tcp;
            auto session = Session::Connect(s);
            ASSERT_TRUE(session) << session.error().message;
            auto got = (*session)->Get({oidOf(std::string(SnmpdPeer::kIntegers) + ".7")});
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(texts(*got), std::vector<std::string>{".1.3.6.1.4.1.424242.1.7=7"});
        }
    }
}

TEST_F(SnmpSessionTest, V3KeysAreCheckedAtConnectAndByTheAgent) {
    // This has to be a user that authenticates; for one without keys the pass phrases below would
    // change nothing.
    auto user = SnmpdPeer::Users()[3];
    Settings s = v3(user);
    s.authPassphrase = "short";  // below the 8 characters a key needs
    auto shortPass = Session::Connect(s);
    ASSERT_FALSE(shortPass);
    EXPECT_EQ(shortPass.error().kind, ErrorKind::Connect);

    s = v3(user);
    // Long enough to make a key, so the session is built and the mistake shows only when the agent
    // checks the first request.
    s.authPassphrase = "wrong-auth-pass";
    auto wrongAuth = Session::Connect(s);
    ASSERT_TRUE(wrongAuth) << wrongAuth.error().message;  // discovery needs no key
    auto got = (*wrongAuth)->Get({oidOf(std::string(SnmpdPeer::kIntegers) + ".1")});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::Protocol) << got.error().message;  // the agent's report

    // The right keys under the same user name still work: each session keeps its own.
    auto right = Session::Connect(v3(user));
    ASSERT_TRUE(right) << right.error().message;
    auto check = [](auto& session, bool want) {
        auto r = session->Get({oidOf(std::string(SnmpdPeer::kIntegers) + ".1")});
        EXPECT_EQ(r.has_value(), want) << (r ? std::string("answered") : r.error().message);
    };
    // Right, wrong, right: the last read would fail if the wrong session's keys had replaced those
    // kept for the shared user name, and the middle one would succeed if the right keys had leaked
    // into the wrong session.
    check(*right, true);
    check(*wrongAuth, false);
    check(*right, true);

    Settings unknown = v3(user);
    unknown.user = "nobody-here";
    // Connecting succeeds for an unknown user too, as it only discovers the engine; the name is
    // refused at the first request.
    auto nobody = Session::Connect(unknown);
    ASSERT_TRUE(nobody);
    EXPECT_FALSE((*nobody)->Get({oidOf(std::string(SnmpdPeer::kIntegers) + ".1")}));
}

TEST_F(SnmpSessionTest, ReadAndWriteCommunitiesStayApart) {
    const Oid target = oidOf(std::string(SnmpdPeer::kIntegers) + ".3");
    auto reader = Session::Connect(base(Version::V2c));
    ASSERT_TRUE(reader);
    // The same Set succeeds below through the writer, so the refusal is due to the community and
    // not to the value or its type.
    auto refused = (*reader)->Set({VarBind{target, *ValueFromText(tag::kInteger, "33")}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Protocol) << refused.error().message;

    Settings w = base(Version::V2c);
    w.community = SnmpdPeer::kWriteCommunity;
    auto writer = Session::Connect(w);
    ASSERT_TRUE(writer);
    auto done = (*writer)->Set({VarBind{target, *ValueFromText(tag::kInteger, "33")}});
    ASSERT_TRUE(done) << done.error().message;
    // Read through the other session, which shows that the value reached the agent and that the
    // read community may see it.
    EXPECT_EQ(texts((*reader)->Get({target}).value()), std::vector<std::string>{".1.3.6.1.4.1.424242.1.3=33"});
    // The write community sees only its own subtrees.
    auto outside = (*writer)->Get({oidOf(".1.3.6.1.2.1.1.3.0")});
    ASSERT_TRUE(outside);
    // In v2c a name without a value is marked in its own binding and the request as a whole
    // succeeds, so the test looks at the value and not for an error.
    EXPECT_EQ(ValueText(outside->at(0).value), "<nil>");
}

TEST_F(SnmpSessionTest, OneSetOfAHundredBindings) {
    Settings w = base(Version::V2c, true);
    w.community = SnmpdPeer::kWriteCommunity;
    auto writer = Session::Connect(w);
    ASSERT_TRUE(writer);
    std::vector<VarBind> binds;
    std::vector<Oid> names;
    for (int i = 1; i <= 100; ++i) {
        names.push_back(oidOf(std::string(SnmpdPeer::kIntegers) + "." + std::to_string(i)));
        // Row i gets 1000 + i, which differs from the i it holds otherwise, so reading back 1001
        // and 1100 proves the write.
        binds.push_back(VarBind{names.back(), *ValueFromText(tag::kInteger, std::to_string(1000 + i))});
    }
    auto done = (*writer)->Set(binds);
    ASSERT_TRUE(done) << done.error().message;
    // Reading is bounded by 60 identifiers per request.
    auto tooMany = (*writer)->Get(names);
    ASSERT_FALSE(tooMany);
    EXPECT_EQ(tooMany.error().kind, ErrorKind::Invalid);
    auto reader = Session::Connect(base(Version::V2c));
    // Sixty names are just within the limit and the remaining forty make the second request, so
    // row .1 is the first value of one answer and row .100 the last of the other.
    auto first = (*reader)->Get(std::vector<Oid>(names.begin(), names.begin() + 60));
    auto rest = (*reader)->Get(std::vector<Oid>(names.begin() + 60, names.end()));
    ASSERT_TRUE(first && rest);
    EXPECT_EQ(ValueText(first->at(0).value), "1001");
    EXPECT_EQ(ValueText(rest->back().value), "1100");
    // restore
    for (int i = 0; i < 100; ++i) binds[i].value.integer = i + 1;
    ASSERT_TRUE((*writer)->Set(binds));
}

TEST_F(SnmpSessionTest, RefusedSetsAreFailures) {
    Settings w = base(Version::V2c);
    w.community = SnmpdPeer::kWriteCommunity;
    auto writer = Session::Connect(w);
    ASSERT_TRUE(writer);
    struct Case {
        std::string name;
        std::string oid;
        std::uint8_t type;
        std::string text;
        // Looked for in the error message, so the session has to pass the agent's status on by
        // name.
        std::string status;
    };
    // The first two send a type the row does not have; Integer and Gauge32 are distinct types even
    // though both carry numbers. The third has a fitting type but a name the write community may
    // not reach.
    const Case cases[] = {
        {"string to an integer", std::string(SnmpdPeer::kIntegers) + ".5", tag::kOctetString, "x", "wrongType"},
        {"integer to a gauge row", std::string(SnmpdPeer::kTyped) + ".2", tag::kInteger, "1", "wrongType"},
        {"outside the write view", ".1.3.6.1.2.1.1.5.0", tag::kOctetString, "x", "noAccess"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = (*writer)->Set({VarBind{oidOf(c.oid), *ValueFromText(c.type, c.text)}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
        EXPECT_NE(r.error().message.find(c.status), std::string::npos) << r.error().message;
    }
    // A typed row takes a value of its own type.
    ASSERT_TRUE((*writer)->Set({VarBind{oidOf(std::string(SnmpdPeer::kTyped) + ".2"), *ValueFromText(tag::kGauge32, "77")}}));
    auto reader = Session::Connect(base(Version::V2c));
    EXPECT_EQ(ValueText((*reader)->Get({oidOf(std::string(SnmpdPeer::kTyped) + ".2")})->at(0).value), "77");
    // kTypedWant expects 42 in this row, so the change is undone.
    ASSERT_TRUE((*writer)->Set({VarBind{oidOf(std::string(SnmpdPeer::kTyped) + ".2"), *ValueFromText(tag::kGauge32, "42")}}));
}

TEST_F(SnmpSessionTest, ErrorStatusFailsTheRequest) {
    Settings s = base(Version::V1);
    auto session = Session::Connect(s);
    ASSERT_TRUE(session);
    // The first name exists and the second does not. v1 cannot mark a single binding as missing,
    // so the one bad name fails the whole request, where v2c would still answer the first.
    auto r = (*session)->Get({oidOf(std::string(SnmpdPeer::kIntegers) + ".1"), oidOf(".1.3.6.1.4.1.424242.9.9")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
    EXPECT_NE(r.error().message.find("noSuchName"), std::string::npos) << r.error().message;
}

TEST_F(SnmpSessionTest, UnreachableAgents) {
    // Nobody on the UDP port: connecting succeeds (nothing is sent), the request times out.
    Settings s = base(Version::V2c);
    s.port = 9;  // discard; nothing listens there on loopback
    // Kept short because the test has to sit through the time-outs.
    s.timeout = std::chrono::milliseconds(100);
    s.retries = 2;
    auto session = Session::Connect(s);
    ASSERT_TRUE(session);
    auto r = (*session)->Get({oidOf(".1.3.6.1.2.1.1.3.0")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().message;

    // Over TCP the same port fails earlier: the connection itself is refused, so there is no
    // session to send a request on.
    s.tcp = true;
    auto refused = Session::Connect(s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Connect) << refused.error().message;

    // v3 discovers the engine at connect, so an absent agent fails there.
    Settings v = v3(SnmpdPeer::Users()[0]);
    v.port = 9;
    v.timeout = std::chrono::milliseconds(100);
    v.retries = 0;
    auto absent = Session::Connect(v);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, ErrorKind::Connect);
}

TEST_F(SnmpSessionTest, WaitingForOneAgentHoldsNoOtherSessionUp) {
    // A silent agent: a UDP socket that takes requests and never answers.
    int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, so the kernel picks a free one at bind; getsockname then reads it back for
    // the session below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    // Only v3 waits at connect here, for the discovery; a v2c connect over UDP would return at
    // once and leave nothing to hold the reader up.
    Settings v = v3(SnmpdPeer::Users()[3]);
    v.port = ntohs(a.sin_port);
    v.timeout = std::chrono::milliseconds(10000);  // far longer than the reads below, even on a loaded machine
    v.retries = 0;
    std::atomic<bool> discoveryEnded{false};
    std::thread waiting([&] {
        auto s = Session::Connect(v);  // engine discovery waits out its time-out
        EXPECT_FALSE(s);
        discoveryEnded = true;
    });
    auto reader = Session::Connect(base(Version::V2c));
    ASSERT_TRUE(reader);
    int answered = 0;
    for (int i = 1; i <= 5; ++i)
        if ((*reader)->Get({oidOf(std::string(SnmpdPeer::kIntegers) + "." + std::to_string(i))})) ++answered;
    // Looked at before the join: the flag is still false only if all the reads ended while the
    // discovery was waiting. Reads queued behind it would find it true.
    EXPECT_FALSE(discoveryEnded.load()) << "the reads waited for the silent agent";
    EXPECT_EQ(answered, 5);
    // The socket has to stay open until the thread has ended, because a closed port can be
    // reported as unreachable and cut the wait short.
    waiting.join();
    ::close(silent);
}

TEST_F(SnmpSessionTest, SessionsOnManyThreads) {
    const auto users = SnmpdPeer::Users();
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // Odd t takes a v3 user, even t v2c, over TCP when t is also a multiple of 3. So
            // thread 0 uses v2c on TCP, 2 and 4 v2c on UDP, and 1, 3 and 5 v3; the modulo keeps
            // the index valid for a short user list.
            Settings s = t % 2 ? v3(users[static_cast<std::size_t>(t) % users.size()]) : base(Version::V2c, t % 3 == 0);
            auto session = Session::Connect(s);
            // A failed connect is not reported here but leaves its twenty reads uncounted, so the
            // total falls short of 120.
            if (!session) return;
            for (int i = 0; i < 20; ++i) {
                auto r = (*session)->Get({oidOf(std::string(SnmpdPeer::kIntegers) + "." + std::to_string(i + 1))});
                if (r && ValueText(r->at(0).value) == std::to_string(i + 1)) ++good;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good.load(), 6 * 20);
}

// An agent that sends answers ahead, with the ids of the next requests and a wrong
// value, after its first answer, and answers with ids never sent before each real one:
// every request still takes the answer to itself, and a new session does not carry on
// the ids of the one before.
TEST(SnmpSessionAnswers, OnlyTheAnswerToTheRequestInFlightIsTaken) {
    testpeers::PeerProcess agent(
        {"/usr/bin/python3", RANVEX_TEST_SOURCE_DIR "/peers/snmpd/ahead_agent.py", "42", "666", "50", "1", "3"});
    const auto port = agent.WaitFor("PORT ");
    ASSERT_TRUE(port);
    Settings s;
    s.host = "127.0.0.1";
    // The agent prints the port it listens on; substr(5) skips the word PORT and its blank, so
    // "PORT 16100" would give 16100.
    s.port = static_cast<std::uint16_t>(std::stoi(port->substr(5)));
    s.version = Version::V2c;
    s.community = "public";
    s.timeout = std::chrono::milliseconds(2000);
    const Oid name = oidOf(".1.3.6.1.4.1.424242.9.1");
    // Gives the request id the agent printed, or 0 when no line came. Each call takes the next REQ
    // line, so it has to be called once for every request, or the later ids no longer belong to
    // their polls.
    const auto reqid = [&]() -> long {
        const auto line = agent.WaitFor("REQ ");
        return line ? std::stol(line->substr(4)) : 0;
    };

    auto session = Session::Connect(s);
    ASSERT_TRUE(session) << session.error().message;
    auto first = (*session)->Get({name});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(ValueText(first->at(0).value), "42");
    const long firstId = reqid();
    ASSERT_TRUE(agent.WaitFor("AHEAD "));  // the answers sent ahead wait on the socket now
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE("poll " + std::to_string(i));
        auto r = (*session)->Get({name});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(ValueText(r->at(0).value), "42");
        // Ids go up by one within a session: if the first was 500, the five polls carry 501 to
        // 505. An answer sent ahead with such an id must still not be taken.
        EXPECT_EQ(reqid(), firstId + 1 + i);
    }

    auto next = Session::Connect(s);
    ASSERT_TRUE(next) << next.error().message;
    ASSERT_TRUE((*next)->Get({name}));
    // After a first id of 500 and five polls, a counter shared between sessions would give 506,
    // which is firstId + 6; the new session's id has to lie more than 1000 away from it.
    EXPECT_GT(std::labs(reqid() - (firstId + 6)), 1000) << "ids start afresh per session";
}

}  // namespace
}  // namespace ranvex::platform::snmp
