/*
 * Runs the IEC 104 client against a scripted outstation and checks it from both ends: what the
 * client hands to its handler and hooks, and the lines the outstation reports. A JSON scenario
 * sets how the outstation behaves; Station wires the client's hooks to a recorder, and the tests
 * then call Start and wait for conditions instead of sleeping for fixed times. The client calls
 * back while the test waits, so the recorder's data sits behind one mutex. Declaration order
 * matters: the recorder comes before the Station that refers to it, so the client is destroyed
 * first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "internal/iecp5/asdu/command.h"
#include "internal/iecp5/asdu/monitor.h"
#include "internal/iecp5/cs104/client.h"
#include "peers/iec104/outstation_process.h"
#include "support/peer.h"

namespace {

using namespace ranvex::internal::iecp5;
using namespace std::chrono_literals;
using ranvex::testpeers::Outstation;

// Records what the client hands over and what its hooks see.
class recorder : public cs104::ClientHandlerInterface {
public:
    // The text and the floats are stored under one lock, so a waiter that sees a new float also
    // finds its unit in the list. Types other than M_ME_NC_1 leave their text only.
    ranvex::Result<void> ASDUHandler(asdu::Connect&, asdu::ASDU& a) override {
        std::lock_guard lock(mu);
        units.push_back(a.String());
        if (a.Type == asdu::M_ME_NC_1) {
            for (const auto& v : asdu::GetMeasuredValueFloat(a)) floats.push_back(v.Value);
        }
        cv.notify_all();
        return {};
    }
    // Interrogation replies go into the same list as other units, which keeps the order of arrival
    // across both handlers checkable by index.
    ranvex::Result<void> InterrogationHandler(asdu::Connect&, asdu::ASDU& a) override {
        std::lock_guard lock(mu);
        units.push_back(a.String());
        cv.notify_all();
        return {};
    }
// These handlers report success but record nothing, so a unit that ends up in one of them does not
// shift the indexes in units and wakes no waiter.
#define IGNORED(name) \
    ranvex::Result<void> name(asdu::Connect&, asdu::ASDU&) override { return {}; }
    IGNORED(ClockSyncHandler)
    IGNORED(CounterInterrogationHandler)
    IGNORED(DelayAcquisitionHandler)
    IGNORED(ReadHandler)
    IGNORED(ResetProcessHandler)
    IGNORED(TestCommandHandler)
#undef IGNORED

    // Also for conditions no event of the recorder announces (the client's state):
    // checked again at least every 20 ms.
    template <class Pred>
    bool waitUntil(Pred p, std::chrono::milliseconds limit = 20s) {
        // The predicate runs with mu held, so it may read the recorder's fields directly but must
        // not call hook or lock mu again, which would deadlock. It is tested before the deadline,
        // so a condition that comes true during the last wait still counts as success.
        const auto end = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mu);
        while (!p()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            cv.wait_for(lock, 20ms);
        }
        return true;
    }
    // The counter must be a field guarded by mu, since waitUntil reads it under that lock.
    void hook(int& counter) {
        std::lock_guard lock(mu);
        ++counter;
        cv.notify_all();
    }

    // Guards the lists and the counters below; cv is notified after each recorded change.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> units;
    std::vector<float> floats;
    // The counts run over the recorder's whole life and are not reset, so a test case that
    // compares exact numbers needs a recorder of its own.
    int connects = 0, losts = 0, fails = 0;
};

// The one-second default for t1 lets tests that wait for its expiry finish quickly; tests where
// the timer must not interfere pass a larger value. The 200 ms pause likewise brings the second
// connection soon.
cs104::ClientOption options(const std::string& server, int t1 = 1) {
    cs104::ClientOption o;
    cs104::Config cfg{};
    cfg.SendUnAckTimeout1 = std::chrono::seconds(t1);
    cfg.ConnectTimeout0 = 5s;
    o.SetConfig(cfg);
    o.SetReconnectInterval(200ms);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_TRUE(o.AddRemoteServer(server));
    return o;
}

// A client that sends STARTDT from its connect hook, as the instance does.
struct Station {
    // The hooks capture r by reference, so the recorder must outlive the client. They are
    // installed here, before a test can call Start, so that the first connection is already
    // counted.
    Station(recorder& r, cs104::ClientOption o, std::unique_ptr<cs104::Dialer> d = nullptr)
        : client(r, std::move(o), std::move(d)) {
        client.SetOnConnectHandler([&r](cs104::Client& c) {
            r.hook(r.connects);
            // Connecting alone does not permit sending data; the client turns active once the
            // outstation confirms this request. The count is raised first, so a test can see a
            // connection whose confirmation is withheld.
            c.SendStartDt();
        });
        client.SetConnectionLostHandler([&r](cs104::Client&) { r.hook(r.losts); });
        client.SetConnectionFailedHandler([&r](cs104::Client&) { r.hook(r.fails); });
    }
    cs104::Client client;
};

// The scenario lists one behaviour per connection: the first withholds the STARTDT confirmation,
// the second confirms at once and sends an end of initialization.
TEST(Client, StartDtWithheldClosesAtT1AndReconnects) {
    Outstation o(R"({"connections": [{"startdt": "never"}, {"startdt": "now", "eoi": 1}]})");
    ASSERT_GT(o.Port(), 0);
    recorder r;
    Station s(r, options(o.Address()));
    EXPECT_FALSE(s.client.Send(*std::make_unique<asdu::ASDU>(asdu::WideParams)));
    ASSERT_TRUE(s.client.Start());
    ASSERT_TRUE(o.WaitFor("CONN 0"));
    // The clock starts when the CONN line has been read, a little after the real connect, so the
    // measured span can be shorter than t1. Against a t1 of 1 s, the bound of 900 ms leaves 100 ms
    // for that delay.
    const auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(o.WaitFor("CLOSED 0"));
    EXPECT_GE(std::chrono::steady_clock::now() - connected, 900ms) << "closed before t1";
    ASSERT_TRUE(o.WaitFor("CONN 1"));
    ASSERT_TRUE(r.waitUntil([&] { return !r.units.empty(); })) << "end of initialization on the second connection";
    EXPECT_EQ(r.units[0], "TID<M_EI_NA_1> COT<Initialized> @1");
    // Both connections were established, which gives two connects; only the first was lost. No
    // attempt failed, so the expiry of t1 must be reported as a lost connection and not as a
    // failed one.
    EXPECT_TRUE(r.waitUntil([&] { return r.connects == 2 && r.losts == 1; }));
    EXPECT_TRUE(s.client.IsActive());
    EXPECT_EQ(r.fails, 0);
}

TEST(Client, SendFailsByKindUntilTheDataTransferRuns) {
    Outstation o(R"({"startdt": "never"})");
    ASSERT_GT(o.Port(), 0);
    recorder r;
    // With the default t1 of 1 s the unconfirmed connection could be closed before the second
    // Send, which would then fail as Closed instead of Inactive.
    Station s(r, options(o.Address(), 30));
    asdu::ASDU a(asdu::WideParams);
    auto unconnected = s.client.Send(a);
    ASSERT_FALSE(unconnected);
    EXPECT_EQ(unconnected.error().kind, ranvex::ErrorKind::Closed);
    EXPECT_EQ(unconnected.error().message, "use of closed connection");
    ASSERT_TRUE(s.client.Start());
    // Waits for the connect hook and not for IsActive, which this outstation never lets come true.
    ASSERT_TRUE(r.waitUntil([&] { return r.connects == 1; }));
    auto inactive = s.client.Send(a);
    ASSERT_FALSE(inactive);
    EXPECT_EQ(inactive.error().kind, ranvex::ErrorKind::Inactive);
    EXPECT_EQ(inactive.error().message, "server is not active");
}

TEST(Client, InterrogationAndSpontaneousData) {
    Outstation o(R"({"points": [{"ca": 1, "type": 13, "ioa": 100, "value": 12.5},
                                {"ca": 1, "type": 13, "ioa": 101, "value": -3}],
                     "spont": [{"ca": 1, "type": 13, "ioa": 7, "value": 0.25}]})");
    recorder r;
    Station s(r, options(o.Address(), 15));
    ASSERT_TRUE(s.client.Start());
    // Waiting for the spontaneous value before interrogating fixes the order: 0.25 is in the list
    // before the two interrogated values.
    ASSERT_TRUE(r.waitUntil([&] { return r.floats.size() == 1; }));
    // A confirmation cause is not valid for a command the client sends. The call itself must
    // refuse it, so nothing from it shows up among the units counted below.
    EXPECT_FALSE(s.client.InterrogationCmd({false, false, asdu::ActivationCon}, 1, 20));
    ASSERT_TRUE(s.client.InterrogationCmd({false, false, asdu::Activation}, 1, asdu::QOIStation));
    ASSERT_TRUE(o.WaitFor("GI 0 1"));
    // Two units arrive before the interrogation, one of them the spontaneous value. The
    // confirmation, one unit carrying both points, and the termination follow at indexes 2, 3 and
    // 4, which makes five.
    ASSERT_TRUE(r.waitUntil([&] { return r.units.size() >= 5; }));
    EXPECT_EQ(r.floats, (std::vector<float>{0.25f, 12.5f, -3.0f}));
    EXPECT_EQ(r.units[2], "TID<C_IC_NA_1> COT<ActivationCon> @1");
    EXPECT_EQ(r.units[3], "TID<M_ME_NC_1> COT<InterrogatedByStation> @1");
    EXPECT_EQ(r.units[4], "TID<C_IC_NA_1> COT<ActivationTerm> @1");
}

TEST(Client, StrayOctets) {
    struct Case {
        const char* name;
        const char* scenario;
        int connection;  // the connection on which data arrives
    };
    // Octets are read in pairs until a frame start is found. After a stray ff, the confirmation 68
    // 04 0b 00 00 00 is read as ff 68, 04 0b, 00 00, so no pair begins with 68 and the frame goes
    // unnoticed.
    const Case cases[] = {
        {"a pair is dropped and the frame behind it read", R"({"stray": "0000"})", 0},
        {"an odd octet shifts the reading: STARTDT con is lost, t1 ends the connection",
         R"({"connections": [{"stray": "ff"}, {}]})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Outstation o(c.scenario);
        recorder r;
        Station s(r, options(o.Address()));
        ASSERT_TRUE(s.client.Start());
        ASSERT_TRUE(r.waitUntil([&] { return !r.units.empty(); }));
        // Connections are numbered from 0, so data on connection 1 means that the hook ran twice.
        EXPECT_EQ(r.connects, c.connection + 1);
    }
}

TEST(Client, ProtocolViolationsEndTheConnection) {
    const char* scenarios[] = {
        R"({"connections": [{"bad_ns": true}, {}]})",
        R"({"connections": [{"ack": "wrong"}, {}]})",
        R"({"connections": [{"close_after": 1}, {}]})",
    };
    for (const char* sc : scenarios) {
        SCOPED_TRACE(sc);
        Outstation o(sc);
        recorder r;
        Station s(r, options(o.Address(), 15));
        ASSERT_TRUE(s.client.Start());
        ASSERT_TRUE(o.WaitFor("CONN 0"));
        // A wrong acknowledgement needs an I-frame to refer to, so this scenario has to send a
        // command first. The branch is chosen by the word in the scenario text and must be kept in
        // step with it.
        if (std::string(sc).find("wrong") != std::string::npos) {
            ASSERT_TRUE(r.waitUntil([&] { return s.client.IsActive(); }));
            ASSERT_TRUE(s.client.InterrogationCmd({false, false, asdu::Activation}, 1, asdu::QOIStation));
        }
        ASSERT_TRUE(o.WaitFor("CLOSED 0"));
        ASSERT_TRUE(o.WaitFor("CONN 1"));
        // The outstation's lines and the client's hooks come from different sides, so seeing CONN
        // 1 does not mean the hooks have run yet. The counts are lower bounds because further
        // reconnects may add to them.
        EXPECT_TRUE(r.waitUntil([&] { return r.losts >= 1 && r.connects >= 2; }));
    }
}

TEST(Client, SendQueuesWithoutWaitingUpToItsCapacity) {
    struct Case {
        const char* name;
        std::uint16_t k;
        int accepted;  // of 40 sends while the outstation acknowledges nothing
    };
    // 16 units per k wait to be sent; with k = 1 one is in flight. k = 4096 gives
    // 65536 places, which a 16-bit count would have made none.
    const Case cases[] = {{"k = 1", 1, 17}, {"k = 4096", 4096, 40}};
    // Forty sends exceed the 17 places of the first case, so 23 are refused, and stay far below
    // the 65536 of the second, so none is.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In IEC 104 an I-frame also carries a receive number, so the outstation is kept from
        // sending units of its own as well as from acknowledging.
        Outstation o(R"({"ack": "never", "answer": false, "eoi": 0})");
        recorder r;
        cs104::ClientOption opt = options(o.Address(), 15);
        cs104::Config cfg{};
        cfg.SendUnAckLimitK = c.k;
        opt.SetConfig(cfg);
        Station s(r, opt);
        ASSERT_TRUE(s.client.Start());
        ASSERT_TRUE(r.waitUntil([&] { return s.client.IsActive(); }));
        int accepted = 0;
        std::string refusal;
        for (int i = 0; i < 40; ++i) {
            auto sent = s.client.InterrogationCmd({false, false, asdu::Activation}, 1, asdu::QOIStation);
            if (sent) {
                // Without the wait below, the first unit might still occupy one of the 16 places
                // while the loop fills the rest, and the count for k = 1 would depend on timing.
                ++accepted;
                // the first one leaves the queue for the wire before the next is queued
                if (i == 0) ASSERT_TRUE(o.WaitFor("GI 0 1", 10s));
            } else {
                refusal = sent.error().message;
            }
        }
        EXPECT_EQ(accepted, c.accepted);
        if (accepted < 40) EXPECT_EQ(refusal, "buffer is full");
    }
}

// A dialer whose attempt hangs until it is cancelled.
class hangingDialer : public cs104::Dialer {
public:
    // Counts the attempt before blocking, so the test can tell that a connect is pending. The wait
    // releases mu, which lets Cancel in; a Cancel that came earlier is seen through the flag, and
    // Open then returns at once.
    ranvex::Result<std::unique_ptr<cs104::Stream>> Open(const cs104::URL&, const std::optional<cs104::TLSConfig>&,
                                                        cs104::Duration) override {
        std::unique_lock lock(mu);
        ++attempts;
        cv.notify_all();
        cv.wait(lock, [&] { return cancelled; });
        return ranvex::Fail(ranvex::ErrorKind::Closed, "operation was canceled");
    }
    // The flag is not reset, so later attempts fail immediately too.
    void Cancel() override {
        std::lock_guard lock(mu);
        cancelled = true;
        cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    int attempts = 0;
};

TEST(Client, CloseCutsAPendingConnectAndTheReconnectPause) {
    recorder r;
    auto dialer = std::make_unique<hangingDialer>();
    // Taken before the move, which leaves the unique_ptr null. The test needs it to watch the
    // attempt counter.
    auto* d = dialer.get();
    Station s(r, options("127.0.0.1:1"), std::move(dialer));
    ASSERT_TRUE(s.client.Start());
    {
        std::unique_lock lock(d->mu);
        // Makes sure that Close meets an attempt already in progress. Open has no timeout of its
        // own, so Close must reach Cancel or the client stays blocked.
        ASSERT_TRUE(d->cv.wait_for(lock, 10s, [&] { return d->attempts == 1; }));
    }
    s.client.Close();
    s.client.Wait();
    EXPECT_EQ(r.fails, 0) << "no hook after Close";
    EXPECT_FALSE(s.client.IsConnected());

    // A refused attempt is followed by the reconnect pause, which Close also ends.
    recorder r2;
    cs104::ClientOption o = options("127.0.0.1:1");
    // With a pause of an hour, Wait can return promptly only if Close interrupts it. It also rules
    // out a second attempt, so the failure count stays at exactly one.
    o.SetReconnectInterval(1h);
    Station s2(r2, o);
    ASSERT_TRUE(s2.client.Start());
    ASSERT_TRUE(r2.waitUntil([&] { return r2.fails == 1; }));
    s2.client.Close();
    s2.client.Wait();
    EXPECT_EQ(r2.fails, 1);

    // Without a server, Start has to report the error in its result instead of beginning attempts.
    cs104::ClientOption none;
    cs104::Client idle(r, none);
    auto started = idle.Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "empty remote server");
}

// A test CA and a server certificate for localhost and 127.0.0.1.
class testCA {
public:
    testCA() {
        // mkdtemp overwrites the X characters in place, so it needs a writable array and not a
        // string literal.
        char tmpl[] = "/tmp/iec104-ca-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout ca.key"
            " -out ca.pem -subj /CN=TestCA -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign");
        // The signing step takes its extensions from this file, as openssl does not copy them from
        // the request by default. Both names are needed because the cases connect once by host
        // name and once by address.
        std::ofstream(dir_ + "/server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
        run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr"
            " -subj /CN=localhost");
        run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out server.pem"
            " -extfile server.ext");
    }
    ~testCA() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // A constructor cannot use fatal assertions, so a failed command is noted here and the test
    // asserts on it. Once false it stays false.
    bool ok = true;

private:
    // Changing into the directory first lets the commands use bare file names, and the && keeps
    // them from writing elsewhere if that fails.
    void run(const std::string& cmd) {
        if (std::system(("cd " + dir_ + " && " + cmd + " >/dev/null 2>&1").c_str()) != 0) ok = false;
    }
    std::string dir_;
};

TEST(Client, TlsVerifiesTheOutstationsCertificateAndName) {
    // Declared before the outstation and so destroyed after it, which keeps the certificate and
    // key files in place while it runs.
    testCA ca;
    ASSERT_TRUE(ca.ok);
    Outstation o(R"({"tls": {"cert": ")" + ca.Path("server.pem") + R"(", "key": ")" + ca.Path("server.key") +
                 R"("}, "eoi": 1})");
    ASSERT_GT(o.Port(), 0);
    struct Case {
        const char* name;
        std::string server;
        std::string caFile;
        bool connects;
    };
    const std::string port = std::to_string(o.Port());
    const Case cases[] = {
        {"trusted CA, name in the certificate", "tls://localhost:" + port, ca.Path("ca.pem"), true},
        {"trusted CA, address in the certificate", "ssl://127.0.0.1:" + port, ca.Path("ca.pem"), true},
        {"the system's trust store does not know the test CA", "tcps://localhost:" + port, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder r;
        cs104::ClientOption opt = options(c.server, 15);
        cs104::TLSConfig tls;
        tls.CAFile = c.caFile;
        opt.SetTLSConfig(tls);
        Station s(r, opt);
        ASSERT_TRUE(s.client.Start());
        if (c.connects) {
            ASSERT_TRUE(r.waitUntil([&] { return !r.units.empty(); }));
            EXPECT_EQ(r.units[0], "TID<M_EI_NA_1> COT<Initialized> @1");
        } else {
            // A rejected certificate counts as a failed attempt, so the connect hook must not run
            // on a bare TCP connection. The client retries every 200 ms, hence at least one
            // failure and not exactly one.
            ASSERT_TRUE(r.waitUntil([&] { return r.fails >= 1; }));
            EXPECT_EQ(r.connects, 0);
        }
        s.client.Close();
        s.client.Wait();
    }
}

// Our frames, as the outstation received them, through Wireshark's dissector.
TEST(Client, FramesPassTheWiresharkDissector) {
    RANVEX_REQUIRE_PEER(access("/usr/bin/tshark", X_OK) == 0 && access("/usr/bin/text2pcap", X_OK) == 0) << "no tshark";
    Outstation o(R"({"points": [{"ca": 7, "type": 13, "ioa": 1, "value": 1}]})");
    recorder r;
    cs104::ClientOption opt = options(o.Address(), 15);
    cs104::Config cfg{};
    // A short t3 makes the client send its test frame, 68 04 43 00 00 00, after one second of
    // silence; the test waits for that frame below.
    cfg.IdleTimeout3 = 1s;
    opt.SetConfig(cfg);
    Station s(r, opt);
    ASSERT_TRUE(s.client.Start());
    ASSERT_TRUE(r.waitUntil([&] { return s.client.IsActive(); }));
    // The outstation answers only the interrogation, so it goes last: its answers then arrive
    // after our last I-frame and only an S-frame can acknowledge them.
    ASSERT_TRUE(s.client.ClockSynchronizationCmd({false, false, asdu::Activation}, 7, std::chrono::system_clock::now()));
    ASSERT_TRUE(s.client.ReadCmd({}, 7, 300));
    ASSERT_TRUE(s.client.InterrogationCmd({false, false, asdu::Activation}, 7, asdu::QOIStation));
    ASSERT_TRUE(o.WaitFor("GI 0 7"));
    // Idle long enough for a test frame and the acknowledgement of received data.
    ASSERT_TRUE(o.WaitFor("RX 0 680443000000"));
    s.client.Close();
    s.client.Wait();

    char dir[] = "/tmp/iec104-tshark-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string dump = std::string(dir) + "/frames.txt", pcap = std::string(dir) + "/frames.pcap";
    std::ofstream f(dump);
    int frames = 0;
    for (const auto& line : o.Lines()) {
        if (line.rfind("RX ", 0) != 0) continue;
        const std::string hex = line.substr(line.rfind(' ') + 1);
        // text2pcap starts a new packet at offset zero, so each frame gets its own line: RX 0
        // 680443000000 becomes 000000 68 04 43 00 00 00.
        f << "000000";
        for (std::size_t i = 0; i < hex.size(); i += 2) f << ' ' << hex.substr(i, 2);
        f << "\n";
        ++frames;
    }
    // Flushes the dump, which text2pcap opens by name next.
    f.close();
    // The STARTDT request, the three commands and the test frame already make five.
    ASSERT_GE(frames, 5);
    const std::string port = "2404";
    // text2pcap puts made-up TCP headers with this port around the frames, so it need not match
    // the outstation's real one; tshark is told to decode the same port as IEC 104.
    ASSERT_EQ(std::system(("/usr/bin/text2pcap -q -T 40000," + port + " " + dump + " " + pcap).c_str()), 0);
    const std::string cmd = "/usr/bin/tshark -r " + pcap + " -d tcp.port==" + port +
                            ",iec60870_104 -T fields -e iec60870_104.type -e iec60870_asdu.typeid -e _ws.malformed "
                            "-e _ws.expert.severity 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(pclose(p), 0);
    std::system(("rm -rf " + std::string(dir)).c_str());
    // Leaving out the first letter matches both spellings, Malformed and malformed.
    EXPECT_EQ(out.find("alformed"), std::string::npos) << out;
    std::istringstream lines(out);
    int seen = 0;
    std::string l;
    bool gi = false, cs = false, rd = false, u = false, sFrame = false;
    while (std::getline(lines, l)) {
        ++seen;
        // The fields are separated by tabs, so the leading tab ties the number to the start of a
        // later column. 100 is the interrogation, 103 the clock synchronization and 102 the read
        // command.
        gi |= l.find("\t100") != std::string::npos;
        cs |= l.find("\t103") != std::string::npos;
        rd |= l.find("\t102") != std::string::npos;
        // A match at position 0 tests the first column, the frame type: 3 is a U-frame and 1 an
        // S-frame.
        u |= l.rfind("0x00000003", 0) == 0;
        sFrame |= l.rfind("0x00000001", 0) == 0;
    }
    // tshark prints one line per packet, so a differing count means that a frame was lost or split
    // on the way.
    EXPECT_EQ(seen, frames) << out;
    EXPECT_TRUE(gi && cs && rd && u && sFrame) << out;
}

}  // namespace
