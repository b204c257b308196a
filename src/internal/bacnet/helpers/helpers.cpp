/*
 * Checks controller addresses and ports, builds the link address octets from them, and takes a
 * number out of a read result. Address texts go through parseIP(), which reports bad input as an
 * empty optional. No function here changes shared state.
 */
#include <regex>

#include <boost/asio/ip/address.hpp>

#include "internal/bacnet/helpers/ipbytes.h"
#include "internal/bacnet/helpers/validation.h"

namespace ranvex::internal::bacnet::helpers {

namespace {
std::optional<boost::asio::ip::address> parseIP(std::string_view text) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    // Zone suffixes ("fe80::1%eth0") are not addresses of a controller.
    if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt;
    return a;
}
}  // namespace

namespace ipbytes {

std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view ip) {
    auto a = parseIP(ip);
    if (!a) return std::nullopt;
    if (a->is_v4()) return a->to_v4().to_bytes();
    auto v6 = a->to_v6();
    if (!v6.is_v4_mapped()) return std::nullopt;
    auto b = v6.to_bytes();
    return std::array<std::uint8_t, 4>{b[12], b[13], b[14], b[15]};
}

Result<btypes::Octets> New(std::string_view ip, std::uint16_t port) {
    auto v4 = ParseIPv4(ip);
    if (!v4) return Fail(ErrorKind::Invalid, "ip " + std::string(ip) + " is not an IPv4 address");
    btypes::Octets out(v4->begin(), v4->end());
    // Port 47808 is 0xBAC0 and is appended as 0xBA, 0xC0.
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
    return out;
}

}  // namespace ipbytes

namespace validation {

std::string NormaliseIPAddr(std::string_view ip) {
    if (ip.ends_with("/32") && ip.find('.') != std::string_view::npos) return std::string(ip.substr(0, ip.size() - 3));
    if (ip.ends_with("/128")) return std::string(ip.substr(0, ip.size() - 4));
    return std::string(ip);
}

bool ValidIP(std::string_view ip) { return parseIP(NormaliseIPAddr(ip)).has_value(); }

bool ValidCIDR(std::string_view ip, int prefix) {
    auto a = parseIP(ip);
    if (!a || prefix < 0) return false;
    // An IPv4-in-IPv6 text still counts as IPv4 here.
    bool v4 = a->is_v4() || ip.find(':') == std::string_view::npos;
    return prefix <= (v4 ? 32 : 128);
}

bool ValidPort(long long port) {
    static const std::regex re(
        "^((6553[0-5])|(655[0-2][0-9])|(65[0-4][0-9]{2})|(6[0-4][0-9]{3})|([1-5][0-9]{4})|([0-5]{0,5})|([0-9]{1,4}))$");
    // Matches the decimal text against 0 to 65535; a minus sign fits no branch.
    return std::regex_match(std::to_string(port), re);
}

}  // namespace validation

}  // namespace ranvex::internal::bacnet::helpers

#include "internal/bacnet/helpers/data.h"
#include "platform/log/console.h"

namespace ranvex::internal::bacnet::helpers::data {

std::pair<bool, std::uint32_t> ToUint32(const btypes::Object& obj) {
    if (obj.Properties.empty()) {
        platform::log::WriteConsole("No value returned\n");
        return {false, 0};
    }
    // Enumerated values pass too, since the decoder stores them as plain unsigned numbers. Check
    // the flag first, because 0 can also be a real value.
    if (const auto* u = obj.Properties.front().Data.As<std::uint32_t>()) return {true, *u};
    return {false, 0};
}

}  // namespace ranvex::internal::bacnet::helpers::data
