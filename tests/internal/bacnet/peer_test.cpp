// The client against a BACnet/IP device nobody here wrote: node-bacnet, run
// by tests/peers/bacnet/device.js in a namespace of its own at the far end of
// a veth pair, our side at the near end, both on one port other than 47808.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "internal/bacnet/btypes/names.h"
#include "internal/bacnet/client.h"
#include "internal/bacnet/helpers/ipbytes.h"
#include "peers/bacnet/device_peer.h"
#include "platform/net/udp_socket.h"
#include "support/netns.h"
#include "support/peer.h"

namespace {

using namespace std::chrono_literals;
using namespace ranvex::internal::bacnet;
using namespace ranvex::internal::bacnet::btypes;
using Clock = std::chrono::steady_clock;

using Peer = ranvex::testpeers::BacnetDevicePeer;

// Binding to port 0 lets the kernel choose. The socket is closed again because the device and the
// client need to bind that number themselves.
int freePort() {
    auto s = ranvex::platform::net::UdpSocket::Bind(0);
    if (!s) return 47809;
    int p = (*s)->LocalPort();
    (*s)->Close();
    return p;
}

// Each test gets its own pair of network ends, a fresh device process and one open client. A test
// that reads or writes many properties first calls readMaxApdu, which fills in the answer size
// that the device record carries into later calls.
class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        RANVEX_REQUIRE_PEER(Peer::Installed()) << "node-bacnet is not installed (scripts/install-deps)";
        RANVEX_REQUIRE_TEST_NETNS();
        hosts = std::make_unique<ranvex::testsupport::PeerNetns>();
        ASSERT_TRUE(hosts->Ready());
        // The order matters from here: the port goes to both sides, the device process needs the
        // namespace made above, and the client opens once the device reports that it listens.
        port = freePort();
        // The six texts of 300 characters serve the abort test: together they are too long for one
        // answer.
        peer = std::make_unique<Peer>(port, 200, hosts->ThereIp(), hosts->Enter(),
                                      std::vector<std::string>{"--texts", "6", "--text-length", "300"});
        ASSERT_TRUE(peer->WaitFor("listening")) << peer->Output();
        client = open();
        device.ID = {8, 7049};
        // The device's link address is its IPv4 address followed by the port, six bytes in all.
        device.Addr.Mac = *helpers::ipbytes::New(hosts->ThereIp(), static_cast<std::uint16_t>(port));
        device.Addr.Adr = {0};
    }
    void TearDown() override {
        // SetUp may stop before the client exists, and TearDown still runs then.
        if (client) client->Close();
    }
    // Each call makes a separate client on the same local port, which the write test relies on.
    std::shared_ptr<Client> open() {
        ClientOpts o;
        o.Ip = hosts->HereIp();
        o.PrefixLength = 24;
        o.Port = port;
        o.timings = timings;
        auto c = NewClient(o);
        // A function that returns a value cannot use ASSERT, so a failure is recorded here and the
        // caller gets null.
        EXPECT_TRUE(c) << c.error().message;
        return c ? *c : nullptr;
    }
    // Asks the device object for property 62 and keeps the number in the device record. A failed
    // ASSERT leaves just this helper, and the calling test goes on.
    void readMaxApdu() {
        PropertyData pd;
        pd.Object.ID = device.ID;
        pd.Object.Properties.push_back(Property{62, kArrayAll, {}, 0, {}});
        auto r = client->ReadProperty(device, pd);
        ASSERT_TRUE(r) << r.error().message;
        device.MaxApdu = *r->Object.Properties.at(0).Data.As<std::uint32_t>();
    }
    // Asks for the present value (85) of analog inputs, both ends included: 1 to 80 gives 80
    // objects.
    MultiplePropertyData analogInputs(ObjectInstance from, ObjectInstance to) {
        MultiplePropertyData m;
        for (ObjectInstance i = from; i <= to; ++i) {
            m.Objects.push_back(Object{"", "", {0, i}, {Property{85, kArrayAll, {}, 0, {}}}});
        }
        return m;
    }

    Timings timings;
    // Members are destroyed in reverse order, so the client and the device process go before the
    // namespace they use.
    std::unique_ptr<ranvex::testsupport::PeerNetns> hosts;
    int port = 0;
    std::unique_ptr<Peer> peer;
    std::shared_ptr<Client> client;
    Device device;
};

TEST_F(PeerTest, ReadsMaxApduAndValues) {
    readMaxApdu();
    EXPECT_EQ(device.MaxApdu, 1476u);
    auto r = client->ReadMultiProperty(device, analogInputs(1, 80));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->Objects.size(), 80u);
    for (std::size_t i = 0; i < 80; ++i) {
        EXPECT_EQ(r->Objects[i].ID.Instance, i + 1);
        // The device gives each input half its instance number: instance 3 reads 1.5. Comparing
        // texts also covers the formatting.
        EXPECT_EQ(ValueText(r->Objects[i].Properties.at(0).Data), FloatText(static_cast<float>(i + 1) * 0.5f));
    }
}

TEST_F(PeerTest, AccessErrorFailsTheReadOrOnlyItsProperty) {
    readMaxApdu();
    auto m = analogInputs(1, 2);
    // The device has no analog input 9999, so this one object brings an access error among two
    // good ones.
    m.Objects.push_back(Object{"", "", {0, 9999}, {Property{85, kArrayAll, {}, 0, {}}}});
    auto failed = client->ReadMultiProperty(device, m);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "failed 2 tries: class 1 code 31");
    // With the last argument true the call succeeds, and the error is stored in the property it
    // belongs to. The other objects keep their values: instance 2 reads 1.
    auto kept = client->ReadMultiProperty(device, m, true);
    ASSERT_TRUE(kept) << kept.error().message;
    ASSERT_EQ(kept->Objects.size(), 3u);
    EXPECT_EQ(ValueText(kept->Objects[1].Properties.at(0).Data), "1");
    EXPECT_EQ(kept->Objects[2].Properties.at(0).AccessError, (PropertyAccessError{1, 31}));
}

// Six texts of 300 characters do not fit one answer: the device aborts, and
// the call ends at once with the abort, no second try and no time-out. Two of
// them fit.
TEST_F(PeerTest, AbortForAnAnswerTooLongEndsTheCallAtOnce) {
    readMaxApdu();
    auto texts = [](ObjectInstance n) {
        MultiplePropertyData m;
        for (ObjectInstance i = 1; i <= n; ++i) m.Objects.push_back(Object{"", "", {40, i}, {Property{85, kArrayAll, {}, 0, {}}}});
        return m;
    };
    const auto start = Clock::now();
    // Six texts make 1800 characters, above the 1476 bytes the device announced. Two make 600.
    auto r = client->ReadMultiProperty(device, texts(6));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Aborted: segmentation not supported (reason 4)");
    EXPECT_TRUE(IsSizeAbort(r.error()));
    EXPECT_LT(Clock::now() - start, timings.answer);
    // The device reports each abort it sends, so a count of one shows that the request was not
    // repeated.
    EXPECT_EQ(peer->Count("\"abort\""), 1u);

    auto two = client->ReadMultiProperty(device, texts(2));
    ASSERT_TRUE(two) << two.error().message;
    ASSERT_EQ(two->Objects.size(), 2u);
    const auto* text = two->Objects[1].Properties.at(0).Data.As<std::string>();
    // As gives null when the value has another type, so this is checked before the text is used.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->size(), 300u);
    // A search from the end limited to position 0 is a test for the beginning of the text. The
    // second object asked for is also second in the answer.
    EXPECT_EQ(text->rfind("text 2 bbb", 0), 0u);
}

TEST_F(PeerTest, WritesWhilePollingOnTheSamePort) {
    readMaxApdu();
    // A second client on the same local port, as the write path makes one per write.
    auto writer = open();
    // Checked before the thread starts: returning from the test with a running, unjoined thread
    // would end the whole process.
    ASSERT_TRUE(writer);
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, failures{0};
    std::thread poll([&] {
        while (!stop) {
            auto r = client->ReadMultiProperty(device, analogInputs(1, 60));
            (r ? reads : failures)++;
        }
    });
    // The writes overlap the polling: the first read has come back before they start.
    for (auto end = Clock::now() + 20s; reads + failures == 0 && Clock::now() < end;) std::this_thread::sleep_for(1ms);
    MultiplePropertyData w;
    w.Objects.push_back(Object{"", "", {2, 1}, {Property{85, kArrayAll, 42.5f, 1, {}}}});
    // The value is passed as an unsigned number, yet it must reach the device as tag 9,
    // enumerated, because object type 4 is a binary output. The Real above arrives as tag 4.
    w.Objects.push_back(Object{"", "", {4, 1}, {Property{85, kArrayAll, std::uint32_t{1}, 1, {}}}});
    for (int i = 0; i < 5; ++i) {
        auto r = writer->WriteMultiProperty(device, w);
        // EXPECT rather than ASSERT while the poll thread runs, so that the join below is always
        // reached.
        EXPECT_TRUE(r) << r.error().message;
    }
    writer->Close();
    // The poll client keeps its socket after the writer closed.
    auto after = client->ReadMultiProperty(device, analogInputs(1, 3));
    EXPECT_TRUE(after) << after.error().message;
    stop = true;
    poll.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(failures.load(), 0);
    // The device's report comes from another process and may lag behind the answer, so wait for it
    // before taking the output.
    ASSERT_TRUE(peer->WaitFor("\"tag\":9"));
    auto out = peer->Output();
    EXPECT_NE(out.find(R"("type":2,"instance":1,"property":85,"priority":1,"tag":4,"value":42.5)"), std::string::npos) << out;
    EXPECT_NE(out.find(R"("type":4,"instance":1,"property":85,"priority":1,"tag":9,"value":1)"), std::string::npos) << out;

    PropertyData pv;
    pv.Object.ID = {2, 1};
    pv.Object.Properties.push_back(Property{85, kArrayAll, {}, 0, {}});
    // Reads back through the polling client what the other client wrote, so the value must have
    // been stored on the device.
    auto back = client->ReadProperty(device, pv);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(ValueText(back->Object.Properties.at(0).Data), "42.5");
}

TEST_F(PeerTest, CloseWakesTheReceiveLoop) {
    auto run = std::async(std::launch::async, [&] { client->ClientRun(); });
    // Still running after 100 ms shows that the loop was blocked, not already finished, when Close
    // is called.
    EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout);
    client->Close();
    EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
}

// Who-Is travels to the subnet's broadcast address at the well-known port. On
// 127.0.0.4/30 that address is 127.0.0.7, where the device listens; our side
// keeps its own port, so the device sees a sender it answers.
TEST(PeerDiscovery, WhoIsFindsTheDeviceInItsRange) {
    RANVEX_REQUIRE_PEER(Peer::Installed()) << "node-bacnet is not installed (scripts/install-deps)";
    Peer peer(47808, 1, "127.0.0.7");
    // This test needs the well-known port itself, so a machine where it is in use skips instead of
    // failing.
    if (!peer.WaitFor("listening", 10s)) GTEST_SKIP() << "127.0.0.7:47808 is taken: " << peer.Output();
    ClientOpts o;
    o.Ip = "127.0.0.5";
    o.PrefixLength = 30;
    o.Port = freePort();
    // A collection ends when no answer has come for this long, so even the range that finds
    // nothing ends after about a second.
    o.timings.collectLast = 1s;
    o.timings.collectOverall = 3s;
    auto c = NewClient(o);
    ASSERT_TRUE(c) << c.error().message;
    auto client = *c;
    std::thread run([&] { client->ClientRun(); });
    struct Case {
        int low, high;
        std::size_t found;
    };
    // A range of 0 to 0 finds device 7049, so it does not limit the search. The case 7049 to 7049
    // shows that both ends are included, and 1 to 10 must find nothing.
    for (auto k : {Case{0, 0, 1}, Case{7000, 7100, 1}, Case{7049, 7049, 1}, Case{1, 10, 0}}) {
        SCOPED_TRACE(std::to_string(k.low) + "-" + std::to_string(k.high));
        WhoIsOpts w;
        w.Low = k.low;
        w.High = k.high;
        auto devices = client->WhoIs(w);
        ASSERT_TRUE(devices) << devices.error().message;
        ASSERT_EQ(devices->size(), k.found);
        if (k.found == 0) continue;
        EXPECT_EQ((*devices)[0].DeviceID, 7049);
        EXPECT_EQ((*devices)[0].MaxApdu, 1482u);  // the library announces its transport's payload
        EXPECT_EQ((*devices)[0].Addr.Mac, *helpers::ipbytes::New("127.0.0.7", 47808));
    }
    // Close makes ClientRun return; joining first would wait for a loop that nothing ends.
    client->Close();
    run.join();
}

}  // namespace
