/*
 * Holds the link settings and the target address of a client, filling gaps and turning away values
 * outside their ranges. Valid completes a Config in place, and SetConfig stores the completed copy
 * or falls back to the defaults as a whole. AddRemoteServer expands short address forms and passes
 * the result to ParseURL, which splits it into scheme, host and port. Failures of ParseURL reach
 * the caller as a Result, whereas the setters replace or ignore bad values silently.
 */
#include "internal/iecp5/cs104/config.h"

#include <cctype>

namespace ranvex::internal::iecp5::cs104 {

using namespace std::chrono_literals;

// The order is t0, k, t1, w, t2, t3. Valid repeats these values as its own defaults, so a change
// here must be made there too.
Config DefaultConfig() { return {30s, 12, 15s, 8, 10s, 20s}; }

Result<void> Config::Valid() {
    // Both bounds are inclusive, and a negative duration fails as below lo. Zero is tested first
    // because it lies below lo as well.
    auto seconds = [](Duration& d, Duration def, Duration lo, Duration hi, const char* text) -> Result<void> {
        if (d == Duration::zero()) {
            d = def;
        } else if (d < lo || d > hi) {
            return Fail(ErrorKind::Invalid, text);
        }
        return {};
    };
    // The cap of 32767 keeps a window below the sequence modulus of 32768, where a full window
    // could not be told from an empty one.
    auto window = [](std::uint16_t& v, std::uint16_t def, const char* text) -> Result<void> {
        if (v == 0) {
            v = def;
        } else if (v > 32767) {
            return Fail(ErrorKind::Invalid, text);
        }
        return {};
    };
    if (auto r = seconds(ConnectTimeout0, 30s, 1s, 255s, "ConnectTimeout0 \"t₀\" not in [1, 255]s"); !r) return r;
    if (auto r = window(SendUnAckLimitK, 12, "SendUnAckLimitK \"k\" not in [1, 32767]"); !r) return r;
    if (auto r = seconds(SendUnAckTimeout1, 15s, 1s, 255s, "SendUnAckTimeout1 \"t₁\" not in [1, 255]s"); !r) return r;
    if (auto r = window(RecvUnAckLimitW, 8, "RecvUnAckLimitW \"w\" not in [1, 32767]"); !r) return r;
    if (auto r = seconds(RecvUnAckTimeout2, 10s, 1s, 255s, "RecvUnAckTimeout2 \"t₂\" not in [1, 255]s"); !r) return r;
    if (auto r = seconds(IdleTimeout3, 20s, 1s, 48h, "IdleTimeout3 \"t₃\" not in [1 second, 48 hours]"); !r) return r;
    return {};
}

ClientOption NewOption() { return ClientOption{}; }

// One bad field discards the whole argument: k = 40000 with t1 = 5s stores t1 = 15s.
ClientOption& ClientOption::SetConfig(Config cfg) {
    if (cfg.Valid()) {
        config_ = cfg;
    } else {
        config_ = DefaultConfig();
    }
    return *this;
}

ClientOption& ClientOption::SetParams(const asdu::Params& p) {
    params_ = p.Valid() ? p : asdu::WideParams;
    return *this;
}

// Zero or a negative duration leaves the earlier interval in force.
ClientOption& ClientOption::SetReconnectInterval(Duration d) {
    if (d > Duration::zero()) reconnectInterval_ = d;
    return *this;
}

Result<URL> ParseURL(const std::string& text) {
    auto bad = [&](const std::string& why) { return Fail(ErrorKind::Invalid, "parse \"" + text + "\": " + why); };
    // Reading the bytes as unsigned lets those from 0x80 up pass; as negative chars they would
    // count as below 0x21.
    for (unsigned char c : text) {
        if (c < 0x21 || c == 0x7F) return bad("invalid character in URL");
    }
    const auto sep = text.find("://");
    if (sep == std::string::npos || sep == 0) return bad("missing protocol scheme");
    URL u;
    u.Scheme = text.substr(0, sep);
    for (char& c : u.Scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
            return bad("first path segment in URL cannot contain colon");
        }
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string authority = text.substr(sep + 3);
    if (const auto cut = authority.find_first_of("/?#"); cut != std::string::npos) authority.resize(cut);
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    std::string port;
    // Brackets allow colons inside the host: "[a::b]:2404" gives host a::b and port 2404.
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return bad("missing ']' in host");
        u.Host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return bad("invalid port \"" + rest + "\" after host");
            port = rest.substr(1);
        }
    } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
        u.Host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        // The split is at the last colon, so one left in the host means an unbracketed host with
        // several.
        if (u.Host.find(':') != std::string::npos) return bad("invalid port \":" + port + "\" after host");
    } else {
        u.Host = authority;
    }
    for (char c : port) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return bad("invalid port \":" + port + "\" after host");
    }
    u.Port = port;
    return u;
}

Result<void> ClientOption::AddRemoteServer(const std::string& server) {
    std::string text = server;
    if (!text.empty() && text[0] == ':') text = "127.0.0.1" + text;
    if (text.find("://") == std::string::npos) text = "tcp://" + text;
    auto u = ParseURL(text);
    if (!u) return Fail(u.error());
    server_ = *u;
    return {};
}

}  // namespace ranvex::internal::iecp5::cs104
