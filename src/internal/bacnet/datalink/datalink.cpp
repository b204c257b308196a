#include "internal/bacnet/datalink/datalink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/net/address.h"

namespace ranvex::internal::bacnet::datalink {

namespace net = platform::net;

btypes::Address IPPortToAddress(std::span<const std::uint8_t> ip, std::uint16_t port) {
    if (ip.size() == 16) ip = ip.subspan(12);
    btypes::Address a;
    a.Mac.assign(ip.begin(), ip.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(ip.size(), 4)));
    a.Mac.push_back(static_cast<std::uint8_t>(port >> 8));
    a.Mac.push_back(static_cast<std::uint8_t>(port));
    a.MacLen = static_cast<std::uint8_t>(a.Mac.size());
    return a;
}

Result<std::string> FindCIDRAddress(std::string_view name, const std::vector<InterfaceAddresses>& interfaces) {
    auto it = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& i) { return i.name == name; });
    if (it == interfaces.end()) return Fail(ErrorKind::NotFound, "no such network interface: " + std::string(name));
    if (it->addresses.empty()) return Fail(ErrorKind::NotFound, "interface " + std::string(name) + " has no addresses");
    for (const auto& a : it->addresses) {
        if (net::ParseIpv4Prefix(a)) return a;
    }
    return Fail(ErrorKind::NotFound, "no valid broadcasting address was found on interface " + std::string(name));
}

Result<std::string> FindCIDRAddress(std::string_view name) {
    auto ifs = net::Interfaces();
    if (!ifs) return Fail(ifs.error());
    std::vector<InterfaceAddresses> list;
    for (const auto& i : *ifs) {
        InterfaceAddresses entry{i.Name, {}};
        for (const auto& p : i.Addresses) entry.addresses.push_back(p.Address.String() + "/" + std::to_string(p.Length));
        entry.addresses.insert(entry.addresses.end(), i.Ipv6Addresses.begin(), i.Ipv6Addresses.end());
        list.push_back(std::move(entry));
    }
    return FindCIDRAddress(name, list);
}

Result<std::array<std::uint8_t, 4>> BroadcastOf(std::string_view cidr, std::array<std::uint8_t, 4>* host) {
    auto p = net::ParseIpv4Prefix(cidr);
    if (!p) return Fail(p.error());
    std::uint32_t mask = p->Length == 0 ? 0 : ~std::uint32_t{0} << (32 - p->Length);
    std::uint32_t addr = p->Address.ToUint();
    std::uint32_t bcast = (addr & mask) | ~mask;
    if (host) *host = {static_cast<std::uint8_t>(addr >> 24), static_cast<std::uint8_t>(addr >> 16),
                       static_cast<std::uint8_t>(addr >> 8), static_cast<std::uint8_t>(addr)};
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(bcast >> 24), static_cast<std::uint8_t>(bcast >> 16),
                                       static_cast<std::uint8_t>(bcast >> 8), static_cast<std::uint8_t>(bcast)};
}

namespace {

std::string lowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string errnoText(int e) { return lowerFirst(std::strerror(e)); }

// A socket of its own, used from the calling threads: a datagram goes out from
// the sender's thread and comes in on the receiving thread, with no I/O thread
// between them. Close wakes a blocked Receive (shutdown) and lets go of the
// descriptor once no call uses it, so the port is free when Close returns.
class udpDataLink final : public DataLink {
public:
    udpDataLink(int fd, std::uint16_t port, btypes::Address mine, btypes::Address broadcast)
        : myAddress_(std::move(mine)), broadcastAddress_(std::move(broadcast)), fd_(fd), port_(port),
          what_("udp 0.0.0.0:" + std::to_string(port)) {}
    ~udpDataLink() override { Close(); }

    Result<> Close() override {
        std::unique_lock lock(mu_);
        if (closed_) return {};
        closed_ = true;
        ::shutdown(fd_, SHUT_RDWR);  // wakes a receive blocked on the socket; a send in flight fails
        idle_.wait(lock, [&] { return users_ == 0; });
        ::close(fd_);
        fd_ = -1;
        return {};
    }
    const btypes::Address& GetBroadcastAddress() const override { return broadcastAddress_; }
    const btypes::Address& GetMyAddress() const override { return myAddress_; }
    std::uint16_t LocalPort() const override { return port_; }

    Result<Received> Receive(std::span<std::uint8_t> buffer) override {
        const int fd = enter();
        if (fd < 0) return Fail(closedError("read " + what_));
        struct Leave {
            udpDataLink& l;
            ~Leave() { l.leave(); }
        } leave{*this};
        while (true) {
            sockaddr_in from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_TRUNC,
                                         reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (isClosed()) return Fail(closedError("read " + what_));
            if (n < 0) {
                // A port-unreachable report for an earlier send is no failure of this socket.
                if (errno == EINTR || errno == ECONNREFUSED) continue;
                return Fail(ErrorKind::Read, "read " + what_ + ": " + errnoText(errno));
            }
            const std::uint32_t ip = ntohl(from.sin_addr.s_addr);
            const std::array<std::uint8_t, 4> octets{static_cast<std::uint8_t>(ip >> 24),
                                                     static_cast<std::uint8_t>(ip >> 16),
                                                     static_cast<std::uint8_t>(ip >> 8), static_cast<std::uint8_t>(ip)};
            Received r;
            r.from = IPPortToAddress(octets, ntohs(from.sin_port));
            r.size = std::min<std::size_t>(static_cast<std::size_t>(n), buffer.size());
            return r;
        }
    }

    Result<std::size_t> Send(std::span<const std::uint8_t> data, const btypes::NPDU*,
                             const btypes::Address& dest) override {
        auto ep = dest.UDPAddr();
        if (!ep) return Fail(ep.error());
        const auto to = [&] {
            return std::to_string(ep->ip[0]) + "." + std::to_string(ep->ip[1]) + "." + std::to_string(ep->ip[2]) + "." +
                   std::to_string(ep->ip[3]) + ":" + std::to_string(ep->port);
        };
        const int fd = enter();
        if (fd < 0) return Fail(closedError("write " + what_ + "->" + to()));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(ep->port);
        a.sin_addr.s_addr = htonl(static_cast<std::uint32_t>(ep->ip[0]) << 24 | ep->ip[1] << 16 | ep->ip[2] << 8 |
                                  ep->ip[3]);
        ssize_t n;
        do {
            n = ::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } while (n < 0 && errno == EINTR);
        const int e = errno;
        leave();
        if (n < 0) {
            if (isClosed()) return Fail(closedError("write " + what_ + "->" + to()));
            return Fail(ErrorKind::Write, "write " + what_ + "->" + to() + ": " + errnoText(e));
        }
        return data.size();
    }

private:
    static platform::Error closedError(const std::string& op) {
        return platform::Error(ErrorKind::Closed, op + ": use of closed network connection");
    }
    // The descriptor for one call, or -1 once closed.
    int enter() {
        std::lock_guard lock(mu_);
        if (closed_) return -1;
        ++users_;
        return fd_;
    }
    void leave() {
        std::lock_guard lock(mu_);
        if (--users_ == 0 && closed_) idle_.notify_all();
    }
    bool isClosed() {
        std::lock_guard lock(mu_);
        return closed_;
    }

    btypes::Address myAddress_;
    btypes::Address broadcastAddress_;
    std::mutex mu_;
    std::condition_variable idle_;
    bool closed_ = false;  // guarded by mu_
    int users_ = 0;        // guarded by mu_: calls using fd_
    int fd_;               // closed once closed_ and no call uses it
    const std::uint16_t port_;
    const std::string what_;
};

// A UDP socket on all IPv4 addresses with broadcasts allowed, not inherited by
// a program this process starts: the port must go with the socket.
Result<std::pair<int, std::uint16_t>> bindUdp(std::uint16_t port) {
    const std::string shown = "listen udp :" + std::to_string(port);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(ErrorKind::Io, shown + ": socket: " + errnoText(errno));
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        const int e = errno;
        ::close(fd);
        return Fail(ErrorKind::Io, shown + ": setsockopt: " + errnoText(e));
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int e = errno;
        ::close(fd);
        return Fail(ErrorKind::Io, shown + ": bind: " + errnoText(e));
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return std::pair<int, std::uint16_t>{fd, ntohs(a.sin_port)};
}

Result<LinkAddresses> resolve(std::string_view cidr, int port) {
    std::array<std::uint8_t, 4> host{};
    auto bcast = BroadcastOf(cidr, &host);
    if (!bcast) return Fail(bcast.error());
    if (port < 0 || port > 65535) return Fail(ErrorKind::Invalid, "port " + std::to_string(port) + " is out of range");
    auto p = static_cast<std::uint16_t>(port == 0 ? kDefaultPort : port);
    return LinkAddresses{IPPortToAddress(host, p), IPPortToAddress(*bcast, kDefaultPort), p};
}

Result<std::unique_ptr<DataLink>> dataLink(std::string_view cidr, int port) {
    auto addrs = resolve(cidr, port);
    if (!addrs) return Fail(addrs.error());
    auto sock = bindUdp(addrs->port);
    if (!sock) return Fail(sock.error());
    return std::unique_ptr<DataLink>(
        std::make_unique<udpDataLink>(sock->first, sock->second, std::move(addrs->my), std::move(addrs->broadcast)));
}

}  // namespace

Result<std::unique_ptr<DataLink>> NewUDPDataLink(std::string_view iface, int port) {
    if (iface.find('/') != std::string_view::npos) return dataLink(iface, port);
    auto cidr = FindCIDRAddress(iface);
    if (!cidr) return Fail(cidr.error());
    return dataLink(*cidr, port);
}

Result<LinkAddresses> ResolveLink(std::string_view iface, int port) {
    if (iface.find('/') != std::string_view::npos) return resolve(iface, port);
    auto cidr = FindCIDRAddress(iface);
    if (!cidr) return Fail(cidr.error());
    return resolve(*cidr, port);
}

Result<std::unique_ptr<DataLink>> NewUDPDataLinkFromIP(std::string_view ip, int prefix, int port) {
    return dataLink(std::string(ip) + "/" + std::to_string(prefix), port);
}

}  // namespace ranvex::internal::bacnet::datalink
