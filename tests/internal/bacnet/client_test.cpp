// The client over a scripted link.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "internal/bacnet/btypes/names.h"
#include "internal/bacnet/client.h"
#include "internal/bacnet/client_internal.h"
#include "internal/bacnet/encoding/encoding.h"
#include "internal/bacnet/log/log.h"
#include "internal/bacnet/scripted_link.h"
#include "platform/net/udp_socket.h"
#include "support/wait_for.h"

namespace {

using namespace ranvex::testing::bacnet;

// Asks for property 62 of object {8, 1234}; kArrayAll means the whole property, without an array
// index. The id packs the type above a 22-bit instance, 8 << 22 | 1234 = 0x020004D2, which are the
// octets maxApduAck sends back.
PropertyData maxApduRequest() {
    PropertyData pd;
    pd.Object.ID = {8, 1234};
    pd.Object.Properties.push_back(Property{62, kArrayAll, {}, 0, {}});
    return pd;
}

// A Complex-ACK (0x30) for service 0x0C with the given invoke id. The first 0x3E is property
// number 62, the second one opens context tag 3, and 0x3F closes it. Between them 0x22 0x05 0xC4
// is a two-octet Unsigned, 1476.
Octets maxApduAck(std::uint8_t id) {
    return answer({0x30, id, 0x0C, 0x0C, 0x02, 0x00, 0x04, 0xD2, 0x19, 0x3E, 0x3E, 0x22, 0x05, 0xC4, 0x3F});
}

MultiplePropertyData oneAnalogInput() {
    MultiplePropertyData m;
    m.Objects.push_back(Object{"", "", {0, 1}, {Property{85, kArrayAll, {}, 0, {}}}});
    return m;
}

// Drops the value of a read and keeps its error, so that reads and writes fit the one call
// signature of the case table in RetriesAndErrorAnswers.
template <class T>
ranvex::Result<> toVoid(const ranvex::Result<T>& r) {
    if (!r) return ranvex::Fail(r.error());
    return {};
}

TEST(Client, ReadPropertyAnswerOnlyFromTheDevice) {
    Fixture f;
    // Both answers carry the awaited invoke id. The first has the right service but the wrong
    // sender, the second the right sender but service 0x0E in place of 0x0C, so matching on the id
    // alone would end the wait too early.
    f.link->SetResponder([](ScriptedLink& l, const Sent& s) {
        auto id = invokeIdOf(s);
        l.Deliver(kOtherMac, maxApduAck(id));  // a stranger guessing the id
        l.Deliver(kDeviceMac, answer({0x30, id, 0x0E}));  // the device, but for another service
    });
    auto r = f.client->ReadProperty(f.device, maxApduRequest());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "receive timed out (200ms)");

    f.link->SetResponder([](ScriptedLink& l, const Sent& s) { l.Deliver(kDeviceMac, maxApduAck(invokeIdOf(s))); });
    auto good = f.client->ReadProperty(f.device, maxApduRequest());
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_EQ(*good->Object.Properties.at(0).Data.As<std::uint32_t>(), 1476u);
    auto sent = f.link->SentSoFar();
    // One datagram for each call: the first read was not sent again after its timeout.
    ASSERT_EQ(sent.size(), 2u);
    // BVLC unicast, its length the whole datagram, NPDU without specifiers.
    EXPECT_EQ(sent[1].bytes[1], 0x0A);
    EXPECT_EQ((sent[1].bytes[2] << 8 | sent[1].bytes[3]), static_cast<int>(sent[1].bytes.size()));
    EXPECT_EQ(sent[1].bytes[4], 0x01);
    // 0x04 is the expecting-reply bit alone, so the APDU starts at octet 6 and its invoke id is
    // octet 8.
    EXPECT_EQ(sent[1].bytes[5], 0x04);
}

TEST(Client, RetriesAndErrorAnswers) {
    Fixture f;
    // Silence: the multiple read goes out twice with the same invoke id.
    auto r = f.client->ReadMultiProperty(f.device, oneAnalogInput());
    ASSERT_FALSE(r);
    auto sent = f.link->SentSoFar();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes, sent[1].bytes);
    // The client picks the id, so the expected text takes it from the datagram that went out.
    EXPECT_EQ(r.error().message, "failed 2 tries: unable to receive id " + std::to_string(invokeIdOf(sent[0])) +
                                     ": receive timed out (200ms)");

    // Makes a responder that answers with an Error PDU (0x50) of class 2 and code 31. The service
    // is captured by value because the inner lambda runs after this call has returned.
    auto errorPdu = [](ServiceConfirmed service) {
        return [service](ScriptedLink& l, const Sent& s) {
            l.Deliver(kDeviceMac, answer({0x50, invokeIdOf(s), service, 0x91, 0x02, 0x91, 0x1F}));
        };
    };
    struct Case {
        std::string name;
        ServiceConfirmed service;
        std::function<ranvex::Result<>(Fixture&)> call;
        // Datagrams expected on the link. The two multiple calls go out a second time even though
        // an Error answer arrived; the single ones do not.
        std::size_t sends;
        std::string want;
    };
    PropertyData write;
    write.Object.ID = {2, 1};
    write.Object.Properties.push_back(Property{85, kArrayAll, 1.0f, 8, {}});
    MultiplePropertyData writes;
    writes.Objects.push_back(write.Object);
    const std::string pduText = "error class PropertyError code UnknownObject";
    const Case cases[] = {
        {"read property", 12, [](Fixture& x) { return toVoid(x.client->ReadProperty(x.device, maxApduRequest())); }, 1, pduText},
        {"read multiple", 14, [](Fixture& x) { return toVoid(x.client->ReadMultiProperty(x.device, oneAnalogInput())); }, 2, "failed 2 tries: " + pduText},
        {"write property", 15, [&](Fixture& x) { return x.client->WriteProperty(x.device, write); }, 1, pduText},
        {"write multiple", 16, [&](Fixture& x) { return x.client->WriteMultiProperty(x.device, writes); }, 2, "failed 2 tries: " + pduText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new link for each case starts the send count at zero.
        Fixture g;
        g.link->SetResponder(errorPdu(c.service));
        auto got = c.call(g);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message, c.want);
        EXPECT_EQ(g.link->SentSoFar().size(), c.sends);
    }
}

TEST(Client, AcknowledgementsAndAccessErrors) {
    Fixture f;
    // Any answer whose header decodes accepts a write, a Complex-ACK too.
    f.link->SetResponder([](ScriptedLink& l, const Sent& s) { l.Deliver(kDeviceMac, answer({0x30, invokeIdOf(s), 0x10})); });
    MultiplePropertyData writes;
    writes.Objects.push_back(Object{"", "", {4, 1}, {Property{85, kArrayAll, std::uint32_t{1}, 1, {}}}});
    EXPECT_TRUE(f.client->WriteMultiProperty(f.device, writes));

    // An access error fails the read, unless kept per property.
    f.link->SetResponder([](ScriptedLink& l, const Sent& s) {
        // Object {0, 1} with two results: property 85 holds class 1 and code 31 between the tags
        // 0x5E and 0x5F, and property 77 holds an empty text between 0x4E and 0x4F.
        l.Deliver(kDeviceMac, answer({0x30, invokeIdOf(s), 0x0E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x29, 0x55, 0x5E,
                                      0x91, 0x01, 0x91, 0x1F, 0x5F, 0x29, 0x4D, 0x4E, 0x71, 0x00, 0x4F, 0x1F}));
    });
    MultiplePropertyData two = oneAnalogInput();
    two.Objects[0].Properties.push_back(Property{77, kArrayAll, {}, 0, {}});
    auto failed = f.client->ReadMultiProperty(f.device, two);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "failed 2 tries: class 1 code 31");
    // The access error used up both tries above. With the third argument true the same octets
    // count as a success, and the error is stored in the property it belongs to.
    auto kept = f.client->ReadMultiProperty(f.device, two, true);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_TRUE(kept->Objects.at(0).Properties.at(0).AccessError);
    EXPECT_EQ(*kept->Objects[0].Properties.at(1).Data.As<std::string>(), "");
}

TEST(Client, SizeBoundaryAndDeviceCheck) {
    Fixture f;
    f.link->SetResponder([](ScriptedLink& l, const Sent& s) { l.Deliver(kDeviceMac, answer({0x20, invokeIdOf(s), 0x10})); });
    MultiplePropertyData writes;
    writes.Objects.push_back(Object{"", "", {2, 1}, {Property{85, kArrayAll, 1.0f, 1, {}}}});
    // NPDU 2 + header 4 + object 5 + opening 1 + property 2 + value 7 + priority 2 + closing 1 = 24.
    Device exact = f.device;
    // The limit is inclusive: a request of exactly MaxApdu octets still goes out. The 7 value
    // octets of the sum are an opening tag, the tag octet of the Real, its four octets and a
    // closing tag.
    exact.MaxApdu = 24;
    EXPECT_TRUE(f.client->WriteMultiProperty(exact, writes));
    exact.MaxApdu = 23;
    auto over = f.client->WriteMultiProperty(exact, writes);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "read multiple property is too large (max: 23 given: 24)");
    // A write takes zero literally, as no room at all, while the read below refuses such a device
    // with an error of its own.
    exact.MaxApdu = 0;
    EXPECT_EQ(f.client->WriteMultiProperty(exact, writes).error().message,
              "read multiple property is too large (max: 0 given: 24)");
    EXPECT_EQ(f.client->ReadMultiProperty(exact, oneAnalogInput()).error().message,
              "device.CheckADPU() incorrect ADPU size: 0");
    // Of the four calls the first alone reached the link; the size and device checks fail before a
    // datagram is sent.
    EXPECT_EQ(f.link->SentSoFar().size(), 1u);
}

TEST(Client, DroppedDatagramsNeverReachARequest) {
    Fixture f;
    struct Line {
        std::string level, msg;
    };
    // Keeps the error lines for the checks below. A message and the value of its first field are
    // joined without a separator, so an expected text is the two run together.
    struct Capture : log::Sink {
        std::mutex mu;
        std::vector<Line> lines;
        void Write(log::Level level, std::string_view m, const log::Fields& fl) override {
            if (level != log::Level::Error) return;
            std::lock_guard lock(mu);
            lines.push_back({"error", std::string(m) + (fl.empty() ? "" : fl[0].second)});
        }
    };
    auto sink = std::make_shared<Capture>();
    log::SetLogger(sink);
    // All but one of the datagrams that carry an id use the awaited one, so the read would end
    // early if a filter let one through. It must run into its timeout instead.
    f.link->SetResponder([](ScriptedLink& l, const Sent& s) {
        auto id = invokeIdOf(s);
        l.Deliver(kDeviceMac, answer({0x70, id, 0x04}));                      // Abort of a request of theirs
        l.Deliver(kOtherMac, answer({0x60, id, 0x04}));                       // Reject from another host
        l.Deliver(kDeviceMac, datagram(0x00, {0x00, 0x00}));                  // BVLC result: dropped silently
        l.Deliver(kDeviceMac, answer({0x00, 0x05, id, 0x0C, 0x0C, 0, 0, 0, 1, 0x19, 0x55}));  // their own request
        l.Deliver(kDeviceMac, datagram(0x04, {0x01}));                        // forwarded, too short
        l.Deliver(kDeviceMac, answer({0x20, static_cast<std::uint8_t>(id + 1), 0x0C}));  // nobody's id
    });
    auto r = f.client->ReadProperty(f.device, maxApduRequest());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "receive timed out (200ms)");
    log::SetLogger(nullptr);  // the link's send returned once every datagram was handled
    std::lock_guard lock(sink->mu);
    // The Abort and the Reject are logged in the order of delivery; the other four datagrams leave
    // no line at error level.
    ASSERT_EQ(sink->lines.size(), 2u);
    EXPECT_EQ(sink->lines[0].msg, "Issue decoding APDU: Aborted");
    EXPECT_EQ(sink->lines[1].msg, "Issue decoding APDU: Rejected");
}

TEST(Client, TwentyCallsInFlight) {
    Fixture f;
    // The device answers only once 20 requests wait.
    std::mutex mu;
    std::vector<Sent> held;
    // Runs for every datagram sent, from whichever thread sends it, so the lock guards held.
    // Nothing is answered until the 21st datagram comes in.
    f.link->SetResponder([&](ScriptedLink& l, const Sent& s) {
        std::lock_guard lock(mu);
        held.push_back(s);
        if (held.size() == 21) {
            for (const auto& h : held) {
                // The one-octet trigger is in held too and has no invoke id; a request has its id
                // at octet 8 and so is longer than 8.
                if (h.bytes.size() > 8) l.Deliver(kDeviceMac, maxApduAck(invokeIdOf(h)));
            }
        }
    });
    // The held calls wait until the release, however long twenty threads take to start.
    Timings slow;
    slow.answer = 60s;
    // A second client on the fixture's endpoint, with the long answer time. The short one of
    // f.client would let the first calls run out while later threads still start.
    auto c = detail::NewClientOn(f.endpoint, {f.link->GetMyAddress(), f.link->GetBroadcastAddress(), 47809}, slow);
    std::vector<std::future<ranvex::Result<PropertyData>>> calls;
    for (int i = 0; i < 20; ++i) {
        calls.push_back(std::async(std::launch::async, [&] { return c->ReadProperty(f.device, maxApduRequest()); }));
    }
    ASSERT_TRUE(ranvex::testing::WaitFor(
        [&] {
            std::lock_guard lock(mu);
            return held.size() == 20;
        },
        60s));
    // The twenty calls went through c, yet f.client finds no id left, so the two share the ids of
    // their endpoint. This call fails before it sends; otherwise it would be the 21st datagram and
    // release the answers early.
    auto extra = f.client->ReadProperty(f.device, maxApduRequest());  // 200 ms for an id
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().message, "unable to get an transaction id: no free space: {}");
    // Release: one more request triggers every answer; each call gets its own.
    f.link->Send(Octets{0}, nullptr, f.device.Addr);
    for (auto& call : calls) {
        auto r = call.get();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r->Object.Properties.at(0).Data.As<std::uint32_t>(), 1476u);
    }
    c->Close();
}

TEST(Client, WhoIsCollectsIAmsIncludingForwardedAndRouted) {
    Fixture f;
    Octets iam{0x10, 0x00, 0xC4, 0x02, 0x00, 0x04, 0xD2, 0x22, 0x05, 0xC4, 0x91, 0x03, 0x21, 0x0F};
    f.link->SetResponder([&](ScriptedLink& l, const Sent& s) {
        EXPECT_EQ(s.bytes[1], 0x0A);  // to the subnet broadcast with Net 0
        EXPECT_EQ(s.dest.Mac, (Octets{10, 0, 0, 255, 0xBA, 0xC0}));
        Octets fwd{0x81, 0x04, 0, 0, 10, 0, 0, 9, 0xBA, 0xC0, 0x01, 0x00};
        fwd.insert(fwd.end(), iam.begin(), iam.end());
        fwd[3] = static_cast<std::uint8_t>(fwd.size());
        l.Deliver(kOtherMac, fwd);
        // Control octet 0x08 announces a source specifier: network 5, one address octet, station
        // 0x17 = 23. These come back as NetworkNumber and MacMSTP, while Ip stays that of the
        // sender.
        Octets routed{0x01, 0x08, 0x00, 0x05, 0x01, 0x17};
        Octets other = iam;
        other[6] = 0xD3;  // instance 1235
        routed.insert(routed.end(), other.begin(), other.end());
        l.Deliver(kDeviceMac, datagram(0x0A, routed));
        l.Deliver(kDeviceMac, answer(iam));  // the same instance again: the first wins
        l.Deliver(kDeviceMac, datagram(0x0A, {0x01, 0x80, 0x13, 0x00, 0x07, 0x01}));  // not an I-Am
    });
    WhoIsOpts opts;
    auto devices = f.client->WhoIs(opts);
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_EQ((*devices)[0].DeviceID, 1234);
    EXPECT_EQ((*devices)[0].Addr.Mac, kOtherMac);  // the sender, not the inserted address
    EXPECT_EQ((*devices)[0].MaxApdu, 1476u);
    EXPECT_EQ((*devices)[1].DeviceID, 1235);
    EXPECT_EQ((*devices)[1].NetworkNumber, 5);
    EXPECT_EQ((*devices)[1].MacMSTP, 23);
    EXPECT_EQ((*devices)[1].Ip, "10.0.0.2");

    WhoIsOpts global;
    global.GlobalBroadcast = true;
    f.link->SetResponder([](ScriptedLink&, const Sent& s) { EXPECT_EQ(s.bytes[1], 0x0B); });
    EXPECT_TRUE(f.client->WhoIs(global));
    // WhoIs writes the network number it used back into the caller's options.
    EXPECT_EQ(global.NetworkNumber, 0xFFFF);

    f.link->SetResponder([](ScriptedLink& l, const Sent& s) {
        EXPECT_EQ(s.bytes[1], 0x0B);
        l.Deliver(kDeviceMac, datagram(0x0A, {0x01, 0x80, 0x13, 0x00, 0x05, 0x01}));
    });
    auto nets = f.client->WhatIsNetworkNumber();
    ASSERT_EQ(nets.size(), 1u);
    EXPECT_EQ(nets[0].Net, 5);
}

// The station address outweighs the network number: with Adr set even Net 0xFFFF goes out as a
// unicast (0x0A), and without it a network other than 0 makes a broadcast (0x0B).
TEST(Client, BvlcFunctionByDestination) {
    Address plain = addressOf(kDeviceMac);
    EXPECT_EQ(BvlcFunctionFor(plain), 0x0A);
    Address global = plain;
    global.Net = 0xFFFF;
    EXPECT_EQ(BvlcFunctionFor(global), 0x0B);
    Address station = global;
    station.Adr = {7};
    EXPECT_EQ(BvlcFunctionFor(station), 0x0A);
    Address remoteBroadcast = plain;
    remoteBroadcast.Net = 5;
    EXPECT_EQ(BvlcFunctionFor(remoteBroadcast), 0x0B);
}

TEST(Client, CloseEndsRun) {
    Fixture f;
    auto run = std::async(std::launch::async, [&] { f.client->ClientRun(); });
    // Still running after 50 ms shows that ClientRun blocks until Close. The future is declared
    // after the fixture, so its thread has ended before the client is destroyed.
    EXPECT_EQ(run.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(f.client->Close());
    EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
    // A second Close succeeds as well, and a call on the closed client fails.
    EXPECT_TRUE(f.client->Close());
    auto after = f.client->ReadProperty(f.device, maxApduRequest());
    EXPECT_FALSE(after);
}

}  // namespace

// Clients of one process on one port share its socket: a client opened while
// the last one of the port is closing never finds the port taken by it.
TEST(ClientPort, OpensWhileTheLastClientClosesShareOrRebindThePort) {
    // Binding port 0 lets the system pick a free port. The probe is closed again so that the
    // clients can bind that number themselves.
    auto probe = ranvex::platform::net::UdpSocket::Bind(0);
    ASSERT_TRUE(probe);
    const int port = (*probe)->LocalPort();
    (*probe)->Close();
    ClientOpts o;
    o.Ip = "127.0.0.1";
    o.PrefixLength = 8;
    o.Port = port;
    std::atomic<int> failures{0};
    std::string firstFailure;
    std::mutex mu;
    // Two threads open and close on the same port 150 times each, so an open can meet a live
    // client, one just closing, or none. The first error text is kept for the report.
    auto churn = [&] {
        for (int i = 0; i < 150; ++i) {
            auto c = NewClient(o);
            if (!c) {
                std::lock_guard lock(mu);
                if (failures++ == 0) firstFailure = c.error().message;
                continue;
            }
            (*c)->Close();
        }
    };
    std::thread a(churn), b(churn);
    // Both threads must have ended before firstFailure is read without the lock.
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0) << firstFailure;
}
