#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/iecp5/asdu/params.h"
#include "platform/error/error.h"

namespace ranvex::internal::iecp5::cs104 {

using Duration = std::chrono::nanoseconds;

// Link timers and windows. A zero field stands for its default.
struct Config {
    Duration ConnectTimeout0{};      // t0
    std::uint16_t SendUnAckLimitK = 0;  // k
    Duration SendUnAckTimeout1{};    // t1
    std::uint16_t RecvUnAckLimitW = 0;  // w
    Duration RecvUnAckTimeout2{};    // t2
    Duration IdleTimeout3{};         // t3

    // Completes the zero fields in place, stopping at the first field out of range.
    Result<void> Valid();
};
Config DefaultConfig();

// TLS client settings for the schemes ssl, tls and tcps. Without a CA file the
// system's trust store is used; the peer's certificate and host name are
// verified unless verification is switched off.
struct TLSConfig {
    std::string CAFile;
    std::string CertFile;
    std::string KeyFile;
    std::string ServerName;  // empty: the URL's host
    bool InsecureSkipVerify = false;
};

// A server address: scheme, host and port.
struct URL {
    std::string Scheme;
    std::string Host;
    std::string Port;
    std::string String() const { return Scheme + "://" + Host + (Port.empty() ? "" : ":" + Port); }
};
Result<URL> ParseURL(const std::string& text);

class ClientOption {
public:
    ClientOption& SetConfig(Config cfg);
    ClientOption& SetParams(const asdu::Params& p);
    ClientOption& SetReconnectInterval(Duration d);
    ClientOption& SetAutoReconnect(bool b) { autoReconnect_ = b; return *this; }
    ClientOption& SetTLSConfig(std::optional<TLSConfig> t) { tls_ = std::move(t); return *this; }
    Result<void> AddRemoteServer(const std::string& server);

    const Config& config() const { return config_; }
    const asdu::Params& params() const { return params_; }
    const std::optional<URL>& server() const { return server_; }
    bool autoReconnect() const { return autoReconnect_; }
    Duration reconnectInterval() const { return reconnectInterval_; }
    const std::optional<TLSConfig>& tlsConfig() const { return tls_; }

private:
    Config config_ = DefaultConfig();
    asdu::Params params_ = asdu::WideParams;
    std::optional<URL> server_;
    bool autoReconnect_ = true;
    Duration reconnectInterval_ = std::chrono::seconds(60);
    std::optional<TLSConfig> tls_;
};
ClientOption NewOption();

}  // namespace ranvex::internal::iecp5::cs104
