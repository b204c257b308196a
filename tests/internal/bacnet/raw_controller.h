// A controller played by sockets of the test at the far end of a veth pair
// (support/netns.h): every datagram it receives goes to the test's reply
// function, which answers with crafted datagrams. The client's side is the near
// end (HereIp, HereInterface), in the test's own namespace.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "internal/bacnet/encoding/encoding.h"
#include "internal/bacnet/scripted_link.h"
#include "platform/net/udp_socket.h"
#include "support/netns.h"

namespace ranvex::testing::bacnet {

inline int udpSocket(const char* ip, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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

// Runs `make` on a thread that entered the network namespace at `path`; the
// sockets it opens stay in that namespace.
inline void inNetns(const std::string& path, const std::function<void()>& make) {
    std::thread([&] {
        int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        bool entered = ::setns(ns, CLONE_NEWNET) == 0;
        ::close(ns);
        if (entered) make();
    }).join();
}

class RawController {
public:
    struct Out {
        std::function<void(const Octets&)> send, stranger, otherHost;
    };
    using Reply = std::function<void(const Octets& request, const Out& out)>;

    // With wellKnownPort, a socket on port 47808 of all its addresses takes the
    // subnet's broadcasts too.
    explicit RawController(bool wellKnownPort = false) {
        static std::atomic<int> pairs{0};
        if (ranvex::testsupport::InTestNetns()) hosts_ = std::make_unique<ranvex::testsupport::PeerNetns>(++pairs);
        if (hosts_ && hosts_->Ready()) {
            inNetns(hosts_->NetnsPath(), [&] {
                // A free port for both sides.
                for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
                    auto probe = ranvex::platform::net::UdpSocket::Bind(0);
                    if (!probe) continue;
                    port_ = (*probe)->LocalPort();
                    (*probe)->Close();
                    fd_ = udpSocket(Ip().c_str(), port_);
                }
                other_ = udpSocket(Ip().c_str(), 0);
                otherHost_ = udpSocket(hosts_->SecondIp().c_str(), port_);
                if (wellKnownPort) wellKnown_ = udpSocket("0.0.0.0", 47808);
            });
        }
        ok_ = fd_ >= 0 && other_ >= 0 && otherHost_ >= 0 && (!wellKnownPort || wellKnown_ >= 0);
        thread_ = std::thread([this] { loop(); });
    }
    ~RawController() {
        stop_ = true;
        thread_.join();
        for (int fd : {fd_, other_, otherHost_, wellKnown_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    // The controller's address, and the client's address and interface.
    std::string Ip() const { return hosts_ ? hosts_->ThereIp() : ""; }
    std::string HereIp() const { return hosts_ ? hosts_->HereIp() : ""; }
    std::string HereInterface() const { return hosts_ ? hosts_->HereInterface() : ""; }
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
                if (r) r(request, Out{to(one.fd), to(other_), to(otherHost_)});
            }
        }
    }

    std::unique_ptr<ranvex::testsupport::PeerNetns> hosts_;
    int fd_ = -1, other_ = -1, otherHost_ = -1, wellKnown_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    Reply reply_;
    std::vector<Octets> received_;
    std::thread thread_;
};

inline std::uint8_t idOf(const Octets& request) { return request.at(8); }

// The ReadProperty answer: device 7049, property 62, Unsigned 1476.
inline Octets maxApduApdu(std::uint8_t id) {
    return {0x30, id, 0x0C, 0x0C, 0x02, 0x00, 0x1B, 0x89, 0x19, 0x3E, 0x3E, 0x22, 0x05, 0xC4, 0x3F};
}

// The objects of a ReadPropertyMultiple request (BVLC 4, NPDU 2, header 4) as
// our encoder writes them: context 0 identifier, opening 1, property 85, closing 1.
inline std::vector<ObjectID> requestedObjects(const Octets& request) {
    std::vector<ObjectID> out;
    for (std::size_t i = 10; i + 9 <= request.size(); i += 9) {
        std::uint32_t v = static_cast<std::uint32_t>(request[i + 1]) << 24 | request[i + 2] << 16 |
                          request[i + 3] << 8 | request[i + 4];
        out.push_back({static_cast<ObjectType>(v >> 22), v & 0x3FFFFF});
    }
    return out;
}

// The answer to a ReadPropertyMultiple request: every object asked answers the Real 1.5.
inline Octets realsFor(const Octets& request) {
    enc::Encoder e;
    e.write8(0x30);
    e.write8(request.at(8));
    e.write8(14);
    for (const auto& id : requestedObjects(request)) {
        e.contextObjectID(0, id.Type, id.Instance);
        e.openingTag(1);
        e.contextUnsigned(2, 85);
        e.openingTag(4);
        e.AppData(1.5f);
        e.closingTag(4);
        e.closingTag(1);
    }
    return answer(e.Bytes());
}

}  // namespace ranvex::testing::bacnet
