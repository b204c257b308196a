#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bacnet/btypes/btypes.h"
#include "platform/error/error.h"

// The BACnet/IP data link: one UDP socket bound to the port on all IPv4
// addresses, the own address and the subnet's directed broadcast. It knows no
// BVLC, NPDU or APDU.
namespace ranvex::internal::bacnet::datalink {

inline constexpr std::uint16_t kDefaultPort = 47808;
// Receive buffers hold a whole datagram: a 1476-octet APDU with its BVLC and
// NPDU headers is 1482 octets.
inline constexpr std::size_t kReceiveBuffer = 1500;

struct Received {
    btypes::Address from;  // six-octet BACnet/IP address of the sender
    std::size_t size = 0;  // octets written into the buffer
};

class DataLink {
public:
    virtual ~DataLink() = default;
    // Closes the socket; a Receive waiting on another thread ends with a failure.
    virtual Result<> Close() = 0;
    virtual const btypes::Address& GetBroadcastAddress() const = 0;
    virtual const btypes::Address& GetMyAddress() const = 0;
    // Waits, without a time-out, for one datagram.
    virtual Result<Received> Receive(std::span<std::uint8_t> buffer) = 0;
    virtual Result<std::size_t> Send(std::span<const std::uint8_t> data, const btypes::NPDU* npdu,
                                     const btypes::Address& dest) = 0;
    virtual std::uint16_t LocalPort() const = 0;
};

// `iface` is an interface name, or an address with prefix length when it
// holds a "/". Port 0 means 47808.
Result<std::unique_ptr<DataLink>> NewUDPDataLink(std::string_view iface, int port);
Result<std::unique_ptr<DataLink>> NewUDPDataLinkFromIP(std::string_view ip, int prefix, int port);

// Six-octet address of an IPv4 address (four octets, or sixteen of the
// IPv4-in-IPv6 form) and a port.
btypes::Address IPPortToAddress(std::span<const std::uint8_t> ip, std::uint16_t port);

// One interface as the system lists it: its addresses with prefix lengths, in
// the system's order, IPv6 ones included.
struct InterfaceAddresses {
    std::string name;
    std::vector<std::string> addresses;
};
// "a.b.c.d/n" of the interface's first IPv4 address.
Result<std::string> FindCIDRAddress(std::string_view name, const std::vector<InterfaceAddresses>& interfaces);
Result<std::string> FindCIDRAddress(std::string_view name);

// The own and broadcast addresses a link on `iface` (an interface name, or an
// address with prefix length) and port would have, without opening a socket.
struct LinkAddresses {
    btypes::Address my;
    btypes::Address broadcast;
    std::uint16_t port = kDefaultPort;
};
Result<LinkAddresses> ResolveLink(std::string_view iface, int port);

// The directed broadcast of an address with prefix length: network | ~mask.
Result<std::array<std::uint8_t, 4>> BroadcastOf(std::string_view cidr, std::array<std::uint8_t, 4>* host = nullptr);

}  // namespace ranvex::internal::bacnet::datalink
