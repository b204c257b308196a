/*
 * Turns an interface name or an address with prefix length into a UDP link that sends and receives
 * whole datagrams. A name is first looked up to get "a.b.c.d/n" text, and from there both forms
 * take one path: the text gives host and broadcast address, these become six-octet BACnet/IP
 * addresses, and then the socket is bound. Lookup, prefix and port are checked before the socket
 * is opened, so bad input leaves nothing to close. The same address step also serves callers that
 * want the addresses without a socket.
 */
#include "internal/bacnet/datalink/datalink.h"

#include <algorithm>
#include <utility>

#include "platform/net/address.h"
#include "platform/net/udp_socket.h"

namespace ranvex::internal::bacnet::datalink {

namespace net = platform::net;

btypes::Address IPPortToAddress(std::span<const std::uint8_t> ip, std::uint16_t port) {
    if (ip.size() == 16) ip = ip.subspan(12);
    btypes::Address a;
    // The minimum keeps the copy inside a span shorter than four octets; the result is then
    // shorter than six octets.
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
    // List order decides: the first entry that parses as an IPv4 prefix is returned as it stands,
    // and entries that do not parse are passed over.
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
        // Rebuilds the "a.b.c.d/n" text that the overload above parses, so the choice among
        // addresses is made in one place.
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

// The link's socket: a datagram goes out from the sender's thread and comes in
// on the receiving thread, with no I/O thread between them.
class udpDataLink final : public DataLink {
public:
    // Takes over a socket that is already bound. The addresses do not change afterwards, so
    // references from the getters hold as long as the link exists, even after Close.
    udpDataLink(std::unique_ptr<net::UdpSocket> socket, btypes::Address mine, btypes::Address broadcast)
        : myAddress_(std::move(mine)), broadcastAddress_(std::move(broadcast)), socket_(std::move(socket)) {}

    Result<> Close() override {
        socket_->Close();
        return {};
    }
    const btypes::Address& GetBroadcastAddress() const override { return broadcastAddress_; }
    const btypes::Address& GetMyAddress() const override { return myAddress_; }
    std::uint16_t LocalPort() const override { return socket_->LocalPort(); }

    Result<Received> Receive(std::span<std::uint8_t> buffer) override {
        auto d = socket_->ReceiveFrom(buffer);
        if (!d) return Fail(d.error());
        Received r;
        r.from = IPPortToAddress(d->FromIp.Octets, d->FromPort);
        r.size = d->Size;
        return r;
    }

    // The NPDU argument is ignored: data must already hold the complete datagram, headers
    // included. Success reports the full length of data.
    Result<std::size_t> Send(std::span<const std::uint8_t> data, const btypes::NPDU*,
                             const btypes::Address& dest) override {
        auto ep = dest.UDPAddr();
        if (!ep) return Fail(ep.error());
        net::Ipv4 ip;
        std::copy_n(ep->ip.begin(), 4, ip.Octets.begin());
        if (auto sent = socket_->SendTo(ip, ep->port, data); !sent) return Fail(sent.error());
        return data.size();
    }

private:
    btypes::Address myAddress_;
    btypes::Address broadcastAddress_;
    std::unique_ptr<net::UdpSocket> socket_;
};

Result<LinkAddresses> resolve(std::string_view cidr, int port) {
    std::array<std::uint8_t, 4> host{};
    auto bcast = BroadcastOf(cidr, &host);
    if (!bcast) return Fail(bcast.error());
    // Must come before the cast to 16 bits, which would turn 65536 into 0.
    if (port < 0 || port > 65535) return Fail(ErrorKind::Invalid, "port " + std::to_string(port) + " is out of range");
    auto p = static_cast<std::uint16_t>(port == 0 ? kDefaultPort : port);
    return LinkAddresses{IPPortToAddress(host, p), IPPortToAddress(*bcast, kDefaultPort), p};
}

Result<std::unique_ptr<DataLink>> dataLink(std::string_view cidr, int port) {
    auto addrs = resolve(cidr, port);
    if (!addrs) return Fail(addrs.error());
    // Only the port is handed to the socket; the host address from the prefix text serves as the
    // link's own address, not as a bind address.
    auto sock = net::UdpSocket::Bind(addrs->port);
    if (!sock) return Fail(sock.error());
    return std::unique_ptr<DataLink>(
        std::make_unique<udpDataLink>(std::move(*sock), std::move(addrs->my), std::move(addrs->broadcast)));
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

// Skips the interface lookup; a bad address or prefix shows up when BroadcastOf parses the joined
// text.
Result<std::unique_ptr<DataLink>> NewUDPDataLinkFromIP(std::string_view ip, int prefix, int port) {
    return dataLink(std::string(ip) + "/" + std::to_string(prefix), port);
}

}  // namespace ranvex::internal::bacnet::datalink
