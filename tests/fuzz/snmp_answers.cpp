// SNMP answers from an agent: a datagram received by a manager session is parsed
// by the library and each variable binding turned into its value text.
//
// Input: byte 0 picks the form of the rest. Even: the variable-binding list of a
// v2c response to the session's own request (so the request id always matches
// and every binding reaches the decoding); odd: the whole datagram, as it comes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/snmp/session.h"

namespace psnmp = ranvex::platform::snmp;

namespace {

std::string tlv(std::uint8_t type, const std::string& body) {
    std::string out(1, static_cast<char>(type));
    const std::size_t n = body.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string len;
        for (std::size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xFF));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    return out + body;
}

// The request id of a v2c request: SEQUENCE { version, community, PDU { id, ... } }.
std::string requestId(const std::string& msg) {
    std::size_t pos = 0;
    auto header = [&](bool enter) -> std::size_t {
        if (pos + 2 > msg.size()) return std::string::npos;
        ++pos;
        std::size_t len = static_cast<unsigned char>(msg[pos++]);
        if (len & 0x80) {
            std::size_t k = len & 0x7F;
            len = 0;
            while (k-- && pos < msg.size()) len = (len << 8) | static_cast<unsigned char>(msg[pos++]);
        }
        if (!enter) pos += len;
        return len;
    };
    if (header(true) == std::string::npos || header(false) == std::string::npos ||
        header(false) == std::string::npos || header(true) == std::string::npos)
        return {};
    const std::size_t start = pos;
    const std::size_t len = header(false);
    if (len == std::string::npos || pos > msg.size()) return {};
    return msg.substr(start, pos - start);
}

struct Agent {
    int fd = -1;
    int port = 0;
    std::unique_ptr<psnmp::Session> session;
    Agent() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        psnmp::Settings s;
        s.host = "127.0.0.1";
        s.port = static_cast<std::uint16_t>(port);
        s.version = psnmp::Version::V2c;
        s.community = "public";
        s.timeout = std::chrono::milliseconds(200);
        s.retries = 0;
        session = std::move(psnmp::Session::Connect(s).value());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Agent agent;
    if (size < 1) return 0;
    const bool whole = data[0] & 1;
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::thread answer([&] {
        pollfd p{agent.fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) return;
        std::string buf(65536, '\0');
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(agent.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        buf.resize(static_cast<std::size_t>(n));
        std::string out = rest;
        if (!whole) {
            const std::string id = requestId(buf);
            out = tlv(0x30, tlv(0x02, "\x01") + tlv(0x04, "public") +
                                tlv(0xA2, id + tlv(0x02, std::string(1, '\0')) + tlv(0x02, std::string(1, '\0')) +
                                              tlv(0x30, rest)));
        }
        ::sendto(agent.fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    });
    auto got = agent.session->Get({{1, 3, 6, 1, 2, 1, 1, 1, 0}});
    answer.join();
    if (got) {
        std::size_t total = 0;
        for (const auto& b : *got) total += psnmp::FormatOid(b.name).size() + psnmp::ValueText(b.value).size();
        (void)total;
    }
    return 0;
}
