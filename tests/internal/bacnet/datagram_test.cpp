// The client over real UDP: a socket of the test at the far end of a veth pair
// plays the controller and answers each request with crafted datagrams; for
// discovery a socket on port 47808 there takes the subnet's broadcasts.
#include <gtest/gtest.h>

#include "internal/bacnet/btypes/names.h"
#include "internal/bacnet/client.h"
#include "internal/bacnet/helpers/ipbytes.h"
#include "internal/bacnet/raw_controller.h"
#include "support/netns.h"

namespace {

using namespace ranvex::testing::bacnet;

class RawDatagrams : public ::testing::Test {
protected:
    explicit RawDatagrams(bool wellKnownPort = false) : controller(wellKnownPort) {}
    void SetUp() override {
        RANVEX_REQUIRE_TEST_NETNS();
        ASSERT_TRUE(controller.Ok());
        // Waits far above any scheduling delay for what the controller answers;
        // the short answer time-out only where it is the expected outcome. A
        // discovery always lasts its last-received time-out after the last answer.
        ClientOpts o;
        o.Ip = controller.HereIp();
        o.PrefixLength = 24;
        o.Port = controller.Port();
        o.timings.answer = 20s;
        o.timings.collectLast = 2s;
        o.timings.collectOverall = 20s;
        auto c = NewClient(o);
        ASSERT_TRUE(c) << c.error().message;
        client = *c;
        // On the same port, so on the same socket as the client.
        o.timings.answer = 300ms;
        auto q = NewClient(o);
        ASSERT_TRUE(q) << q.error().message;
        quiet = *q;
        run = std::thread([this] { client->ClientRun(); });
        device.ID = {8, 7049};
        device.Addr.Mac = *helpers::ipbytes::New(controller.Ip(), controller.Port());
        device.Addr.Adr = {0};
        device.MaxApdu = 1476;
    }
    void TearDown() override {
        if (quiet) quiet->Close();
        if (client) client->Close();
        if (run.joinable()) run.join();
    }
    // The outcome of a maximum-APDU read: the value, or the failure's text.
    std::string readMaxApdu(Client& via) {
        PropertyData pd;
        pd.Object.ID = device.ID;
        pd.Object.Properties.push_back(Property{62, kArrayAll, {}, 0, {}});
        auto r = via.ReadProperty(device, pd);
        if (!r) return r.error().message;
        return ValueText(r->Object.Properties.at(0).Data);
    }

    RawController controller;
    std::shared_ptr<Client> client, quiet;  // quiet: a short answer time-out
    std::thread run;
    Device device;
};

TEST_F(RawDatagrams, AnswersToAReadTable) {
    using Out = RawController::Out;
    const std::string timedOut = "receive timed out (300ms)";
    auto forwarded = [&](const Octets& origin, const Octets& npduAndApdu) {
        Octets body = origin;
        body.insert(body.end(), npduAndApdu.begin(), npduAndApdu.end());
        return datagram(0x04, body);
    };
    const Octets self = *helpers::ipbytes::New(controller.Ip(), controller.Port());
    auto npdu = [](const Octets& apdu) {
        Octets out{0x01, 0x00};
        out.insert(out.end(), apdu.begin(), apdu.end());
        return out;
    };
    struct Case {
        std::string name;
        RawController::Reply reply;
        std::string want;
    };
    const Case cases[] = {
        {"complex ack", [](const Octets& r, const Out& o) { o.send(answer(maxApduApdu(idOf(r)))); }, "1476"},
        {"forwarded NPDU with the ack",
         [&](const Octets& r, const Out& o) { o.send(forwarded(self, npdu(maxApduApdu(idOf(r))))); }, "1476"},
        {"BVLC result, then the ack",
         [](const Octets& r, const Out& o) {
             o.send(datagram(0x00, {0x00, 0x30}));
             o.send(answer(maxApduApdu(idOf(r))));
         },
         "1476"},
        {"network number is", [](const Octets&, const Out& o) { o.send(datagram(0x0A, {0x01, 0x80, 0x13, 0x00, 0x05, 0x01})); },
         timedOut},
        {"abort by the server", [](const Octets& r, const Out& o) { o.send(answer({0x71, idOf(r), 0x04})); },
         "Aborted: segmentation not supported (reason 4)"},
        {"abort of a request of the controller's own", [](const Octets& r, const Out& o) { o.send(answer({0x70, idOf(r), 0x04})); },
         timedOut},
        {"reject", [](const Octets& r, const Out& o) { o.send(answer({0x60, idOf(r), 0x09})); },
         "Rejected: unrecognized service (reason 9)"},
        {"abort from another host", [](const Octets& r, const Out& o) { o.otherHost(answer({0x71, idOf(r), 0x04})); },
         timedOut},
        {"ack from another host on the controller's port, then the controller's",
         [](const Octets& r, const Out& o) {
             Octets wrong = maxApduApdu(idOf(r));
             wrong[wrong.size() - 4] = 0x21;  // Unsigned 1
             wrong[wrong.size() - 3] = 0x01;
             wrong.erase(wrong.end() - 2);
             o.otherHost(answer(wrong));
             o.send(answer(maxApduApdu(idOf(r))));
         },
         "1476"},
        // The id before, not the next: ids come round in turn, so a late ack for
        // the next id would answer the next case's request.
        {"ack for the invoke id of an ended request",
         [](const Octets& r, const Out& o) { o.send(answer(maxApduApdu(static_cast<std::uint8_t>(idOf(r) - 1)))); },
         timedOut},
        {"ack from another port of the controller's host",
         [](const Octets& r, const Out& o) { o.stranger(answer(maxApduApdu(idOf(r)))); }, timedOut},
        {"forwarded NPDU too short to carry an origin",
         [](const Octets&, const Out& o) { o.send(datagram(0x04, {0x7F, 0, 0, 1})); }, timedOut},
        {"error PDU",
         [](const Octets& r, const Out& o) { o.send(answer({0x50, idOf(r), 0x0C, 0x91, 0x02, 0x91, 0x20})); },
         "error class PropertyError code UnknownProperty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller.SetReply(c.reply);
        EXPECT_EQ(readMaxApdu(c.want == timedOut ? *quiet : *client), c.want);
    }
    // The request itself: original unicast, the whole datagram's length, NPDU
    // expecting a reply, a confirmed ReadProperty.
    auto sent = controller.Received();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ((Octets(sent[0].begin(), sent[0].begin() + 2)), (Octets{0x81, 0x0A}));
    EXPECT_EQ(sent[0][2] << 8 | sent[0][3], static_cast<int>(sent[0].size()));
    EXPECT_EQ((Octets(sent[0].begin() + 4, sent[0].begin() + 6)), (Octets{0x01, 0x04}));
    EXPECT_EQ(sent[0][9], 0x0C);
}

class RawDiscovery : public RawDatagrams {
protected:
    RawDiscovery() : RawDatagrams(true) {}
};

TEST_F(RawDiscovery, AnswersFromTheWire) {
    // I-Am straight and forwarded (with another origin inside), and a
    // Network-Number-Is for the network query.
    const Octets iam{0x10, 0x00, 0xC4, 0x02, 0x00, 0x1B, 0x89, 0x22, 0x05, 0xC4, 0x91, 0x03, 0x21, 0x0F};
    // The reply keeps its own copy: the controller may still answer a late request after the
    // body has ended.
    controller.SetReply([iam](const Octets& r, const RawController::Out& o) {
        if (r.size() > 7 && r[r.size() - 2] == 0x10 && r.back() == 0x08) {  // Who-Is
            Octets second = iam;
            second[6] = 0x8A;  // instance 7050
            Octets body{10, 0, 0, 9, 0xBA, 0xC0, 0x01, 0x00};
            body.insert(body.end(), second.begin(), second.end());
            o.send(datagram(0x04, body));
            Octets plain{0x01, 0x00};
            plain.insert(plain.end(), iam.begin(), iam.end());
            o.send(datagram(0x0B, plain));
        } else if (r.size() > 6 && (r[5] & 0x80) != 0) {  // What-Is-Network-Number
            o.send(datagram(0x0B, {0x01, 0x80, 0x13, 0x00, 0x05, 0x01}));
        }
    });
    WhoIsOpts opts;
    auto found = client->WhoIs(opts);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->size(), 2u);
    const Octets from = *helpers::ipbytes::New(controller.Ip(), 47808);
    for (const auto& d : *found) {
        EXPECT_EQ(d.Addr.Mac, from);  // the sender, also of the forwarded one
        EXPECT_EQ(d.MaxApdu, 1476u);
    }
    EXPECT_EQ((*found)[0].DeviceID + (*found)[1].DeviceID, 7049 + 7050);

    auto nets = client->WhatIsNetworkNumber();
    ASSERT_EQ(nets.size(), 1u);
    EXPECT_EQ(nets[0].Net, 5);
}

}  // namespace
