#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace ranvex::platform::net {

// An IPv4 address, octets in network order.
struct Ipv4 {
    std::array<std::uint8_t, 4> Octets{};

    static Ipv4 FromUint(std::uint32_t host_order);
    std::uint32_t ToUint() const;  // host order
    std::string String() const;    // dotted quad
    bool IsUnspecified() const { return ToUint() == 0; }
    auto operator<=>(const Ipv4&) const = default;
};

// An address with its prefix length, as configured on an interface ("192.168.1.10/24").
struct Ipv4Prefix {
    Ipv4 Address;
    int Length = 32;  // 0..32

    Ipv4 Mask() const;
    Ipv4 Network() const;
    // The directed broadcast address of the subnet (host bits all ones). For /31 and /32,
    // which have no broadcast address, the address itself.
    Ipv4 Broadcast() const;
    bool Contains(const Ipv4& ip) const;
    std::string String() const;  // "192.168.1.10/24"
    auto operator<=>(const Ipv4Prefix&) const = default;
};

// Strict dotted decimal: four parts of 1 to 3 digits, each at most 255, no leading zeros
// (an octal-looking "010" is refused), nothing around it. Fails with ErrorKind::Invalid.
Result<Ipv4> ParseIpv4(std::string_view text);
// "a.b.c.d/len" with len 0..32. Fails with ErrorKind::Invalid.
Result<Ipv4Prefix> ParseIpv4Prefix(std::string_view text);

struct Interface {
    std::string Name;
    unsigned Index = 0;
    bool Up = false;
    bool Loopback = false;
    bool Broadcast = false;  // the link supports broadcast
    std::vector<Ipv4Prefix> Addresses;
    std::vector<std::string> Ipv6Addresses;  // "fe80::1/64", in the system's order
};

// Splits "host:port" ("[v6]:port" for IPv6 literals) at its last colon, without the
// brackets; false without a colon or a port.
bool SplitAddress(const std::string& address, std::string& host, std::string& port);

// The network interfaces with their addresses, in the order the system lists them.
// An interface without addresses is listed with none. Fails with ErrorKind::Io.
Result<std::vector<Interface>> Interfaces();

}  // namespace ranvex::platform::net
