/*
 * Converts IPv4 addresses and prefixes between text, octets and host-order integers, and lists the
 * network interfaces. Prefix arithmetic runs on the 32-bit form: Network, Broadcast and Contains
 * combine ToUint with Mask and turn results back with FromUint. ParseIpv4Prefix hands the part
 * before the slash to ParseIpv4, and both leave the number rules to parseDecimal. Interfaces folds
 * the system's list, which has one entry per address, into one record per name.
 */
#include "platform/net/address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

namespace ranvex::platform::net {

Ipv4 Ipv4::FromUint(std::uint32_t v) {
    return Ipv4{{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
}

std::uint32_t Ipv4::ToUint() const {
    return (std::uint32_t{Octets[0]} << 24) | (std::uint32_t{Octets[1]} << 16) | (std::uint32_t{Octets[2]} << 8) |
           std::uint32_t{Octets[3]};
}

std::string Ipv4::String() const {
    return std::to_string(Octets[0]) + "." + std::to_string(Octets[1]) + "." + std::to_string(Octets[2]) + "." +
           std::to_string(Octets[3]);
}

Ipv4 Ipv4Prefix::Mask() const {
    // Length 0 is answered apart because shifting a 32-bit value by 32 is undefined.
    if (Length <= 0) return {};
    if (Length >= 32) return Ipv4::FromUint(0xFFFFFFFFu);
    // For /24, 1 << 8 is 256, less 1 is 0xFF, and inverted that gives 255.255.255.0.
    return Ipv4::FromUint(~((std::uint32_t{1} << (32 - Length)) - 1));
}

Ipv4 Ipv4Prefix::Network() const { return Ipv4::FromUint(Address.ToUint() & Mask().ToUint()); }

Ipv4 Ipv4Prefix::Broadcast() const {
    if (Length >= 31) return Address;
    return Ipv4::FromUint(Address.ToUint() | ~Mask().ToUint());
}

bool Ipv4Prefix::Contains(const Ipv4& ip) const {
    return (ip.ToUint() & Mask().ToUint()) == Network().ToUint();
}

std::string Ipv4Prefix::String() const { return Address.String() + "/" + std::to_string(Length); }

namespace {

// A decimal number of 1 to maxDigits digits without a leading zero; npos-free parse.
bool parseDecimal(std::string_view s, int maxDigits, int maxValue, int& out) {
    // The digit limit also keeps v from overflowing, so one range check after the loop is enough.
    // out is written only on success.
    if (s.empty() || static_cast<int>(s.size()) > maxDigits) return false;
    if (s.size() > 1 && s[0] == '0') return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > maxValue) return false;
    out = v;
    return true;
}

}  // namespace

Result<Ipv4> ParseIpv4(std::string_view text) {
    Ipv4 ip;
    std::string_view rest = text;
    for (int i = 0; i < 4; ++i) {
        auto dot = rest.find('.');
        // The first three parts must be followed by a dot and the fourth must not: "1.2.3" fails
        // at i = 2, "1.2.3.4.5" at i = 3.
        if ((i < 3) != (dot != std::string_view::npos)) return Fail(ErrorKind::Invalid, "invalid IPv4 address: \"" + std::string(text) + "\"");
        std::string_view part = rest.substr(0, dot);
        int v = 0;
        if (!parseDecimal(part, 3, 255, v)) return Fail(ErrorKind::Invalid, "invalid IPv4 address: \"" + std::string(text) + "\"");
        ip.Octets[i] = static_cast<std::uint8_t>(v);
        rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
    }
    return ip;
}

Result<Ipv4Prefix> ParseIpv4Prefix(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return Fail(ErrorKind::Invalid, "invalid CIDR address: " + std::string(text));
    auto ip = ParseIpv4(text.substr(0, slash));
    int len = 0;
    if (!ip || !parseDecimal(text.substr(slash + 1), 2, 32, len))
        return Fail(ErrorKind::Invalid, "invalid CIDR address: " + std::string(text));
    return Ipv4Prefix{*ip, len};
}

Result<std::vector<Interface>> Interfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return Fail(ErrorKind::Io, std::string("getifaddrs: ") + std::strerror(errno));
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> guard(list, ::freeifaddrs);

    std::vector<Interface> out;
    // Finds the record for a name or appends one. The reference points into out and a later append
    // may move the records, so it is fetched anew for each list entry.
    auto entry = [&](const char* name) -> Interface& {
        for (auto& i : out)
            if (i.Name == name) return i;
        out.push_back(Interface{name, ::if_nametoindex(name), false, false, false, {}, {}});
        return out.back();
    };
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_name == nullptr) continue;
        Interface& i = entry(a->ifa_name);
        i.Up = i.Up || (a->ifa_flags & IFF_UP);
        i.Loopback = i.Loopback || (a->ifa_flags & IFF_LOOPBACK);
        i.Broadcast = i.Broadcast || (a->ifa_flags & IFF_BROADCAST);
        // The record exists by now, which is how an interface without addresses still gets listed.
        if (a->ifa_addr == nullptr) continue;
        if (a->ifa_addr->sa_family == AF_INET6) {
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
            int length = 128;
            // The prefix length is the number of set mask bits, so ffff:ffff:ffff:ffff:: gives 64.
            // Without a mask the address counts as a single host, /128.
            if (a->ifa_netmask != nullptr) {
                length = 0;
                for (auto octet : reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr.s6_addr)
                    length += std::popcount(static_cast<unsigned>(octet));
            }
            i.Ipv6Addresses.push_back(std::string(text) + "/" + std::to_string(length));
            continue;
        }
        if (a->ifa_addr->sa_family != AF_INET) continue;
        Ipv4Prefix p;
        // The socket address holds network byte order, while FromUint expects host order.
        p.Address = Ipv4::FromUint(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
        p.Length = 32;
        if (a->ifa_netmask != nullptr)
            p.Length = std::popcount(ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr));
        i.Addresses.push_back(p);
    }
    return out;
}

bool SplitAddress(const std::string& address, std::string& host, std::string& port) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    // "[::1]:80" yields host "::1" and port "80". The host may come back empty, as for ":80", so
    // callers that need one check it themselves.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !port.empty();
}

}  // namespace ranvex::platform::net
