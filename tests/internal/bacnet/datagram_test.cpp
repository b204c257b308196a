// The client over real UDP on loopback: a socket of the test plays the
// controller and answers each request with crafted datagrams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "internal/bacnet/btypes/names.h"
#include "internal/bacnet/client.h"
#include "internal/bacnet/helpers/ipbytes.h"
#include "internal/bacnet/scripted_link.h"
#include "platform/net/udp_socket.h"

namespace {

using namespace ranvex::testing::bacnet;

// The controller's address: inside 127.0.0.0/30 it is also the subnet's
// broadcast address, so discovery requests reach it as well.
constexpr const char* kControllerIp = "127.0.0.3";

int udpSocket(const char* ip, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The controller: every datagram it receives goes to the reply function of the
// moment, which answers through `send` (from the socket the datagram came in
// on) or `stranger` (from another port of the same address). Broadcasts travel
// to the well-known port, so discovery needs a socket there too.
class RawController {
public:
    struct Out {
        std::function<void(const Octets&)> send, stranger;
    };
    using Reply = std::function<void(const Octets& request, const Out& out)>;

    explicit RawController(bool wellKnownPort = false) {
        // A free port for both sides.
        for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
            auto probe = ranvex::platform::net::UdpSocket::Bind(0);
            if (!probe) continue;
            port_ = (*probe)->LocalPort();
            (*probe)->Close();
            fd_ = udpSocket(kControllerIp, port_);
        }
        other_ = udpSocket(kControllerIp, 0);
        if (wellKnownPort) wellKnown_ = udpSocket(kControllerIp, 47808);
        ok_ = fd_ >= 0 && other_ >= 0 && (!wellKnownPort || wellKnown_ >= 0);
        thread_ = std::thread([this] { loop(); });
    }
    ~RawController() {
        stop_ = true;
        thread_.join();
        for (int fd : {fd_, other_, wellKnown_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    bool Ok() const { return ok_; }
    std::uint16_t Port() const { return port_; }
    void SetReply(Reply r) {
        std::lock_guard lock(mu_);
        reply_ = std::move(r);
    }
    std::vector<Octets> Received() {
        std::lock_guard lock(mu_);
        return received_;
    }

private:
    void loop() {
        std::vector<std::uint8_t> buf(2048);
        while (!stop_) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wellKnown_, POLLIN, 0}};
            if (::poll(p, wellKnown_ >= 0 ? 2 : 1, 20) <= 0) continue;
            for (const auto& one : p) {
                if (one.fd < 0 || !(one.revents & POLLIN)) continue;
                sockaddr_in from{};
                socklen_t len = sizeof from;
                auto n = ::recvfrom(one.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) continue;
                Octets request(buf.begin(), buf.begin() + n);
                Reply r;
                {
                    std::lock_guard lock(mu_);
                    received_.push_back(request);
                    r = reply_;
                }
                auto to = [from](int fd) {
                    return [fd, from](const Octets& d) {
                        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
                    };
                };
                if (r) r(request, Out{to(one.fd), to(other_)});
            }
        }
    }

    int fd_ = -1, other_ = -1, wellKnown_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    Reply reply_;
    std::vector<Octets> received_;
    std::thread thread_;
};

std::uint8_t idOf(const Octets& request) { return request.at(8); }

// The ReadProperty answer: device 7049, property 62, Unsigned 1476.
Octets maxApduApdu(std::uint8_t id) {
    return {0x30, id, 0x0C, 0x0C, 0x02, 0x00, 0x1B, 0x89, 0x19, 0x3E, 0x3E, 0x22, 0x05, 0xC4, 0x3F};
}

class RawDatagrams : public ::testing::Test {
protected:
    explicit RawDatagrams(bool wellKnownPort = false) : controller(wellKnownPort) {}
    void SetUp() override {
        if (!controller.Ok()) GTEST_SKIP() << "no UDP sockets on " << kControllerIp;
        ClientOpts o;
        o.Ip = "127.0.0.1";
        o.PrefixLength = 30;
        o.Port = controller.Port();
        o.timings.answer = 300ms;
        o.timings.collectLast = 300ms;
        o.timings.collectOverall = 1s;
        auto c = NewClient(o);
        ASSERT_TRUE(c) << c.error().message;
        client = *c;
        run = std::thread([this] { client->ClientRun(); });
        device.ID = {8, 7049};
        device.Addr.Mac = *helpers::ipbytes::New(kControllerIp, controller.Port());
        device.Addr.Adr = {0};
        device.MaxApdu = 1476;
    }
    void TearDown() override {
        if (client) client->Close();
        if (run.joinable()) run.join();
    }
    // The outcome of a maximum-APDU read: the value, or the failure's text.
    std::string readMaxApdu() {
        PropertyData pd;
        pd.Object.ID = device.ID;
        pd.Object.Properties.push_back(Property{62, kArrayAll, {}, 0, {}});
        auto r = client->ReadProperty(device, pd);
        if (!r) return r.error().message;
        return ValueText(r->Object.Properties.at(0).Data);
    }

    RawController controller;
    std::shared_ptr<Client> client;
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
    const Octets self = *helpers::ipbytes::New(kControllerIp, controller.Port());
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
        {"abort", [](const Octets& r, const Out& o) { o.send(answer({0x70, idOf(r), 0x04})); }, timedOut},
        {"reject", [](const Octets& r, const Out& o) { o.send(answer({0x60, idOf(r), 0x04})); }, timedOut},
        {"ack for an unknown invoke id",
         [](const Octets& r, const Out& o) { o.send(answer(maxApduApdu(static_cast<std::uint8_t>(idOf(r) + 1)))); },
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
        EXPECT_EQ(readMaxApdu(), c.want);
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
    controller.SetReply([&](const Octets& r, const RawController::Out& o) {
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
    const Octets from = *helpers::ipbytes::New(kControllerIp, 47808);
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
