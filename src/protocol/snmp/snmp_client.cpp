/*
 * Builds SNMP session settings from configured fields and wraps the connected session behind
 * SnmpClient. ClientSettings validates and converts without connecting, returning the first
 * refusal as text to log. ConnectSession then takes the finished settings, so a bad configuration
 * can be reported before any session is made.
 */
#include "protocol/snmp/snmp_client.h"

#include <algorithm>
#include <charconv>

namespace ranvex::protocol::snmp {

namespace {

namespace psnmp = platform::snmp;

// Forwards each call unchanged to the session it owns, so callers depend on the interface alone.
class SessionClient final : public SnmpClient {
public:
    explicit SessionClient(std::unique_ptr<psnmp::Session> s) : s_(std::move(s)) {}
    Result<std::vector<VarBind>> Get(const std::vector<Oid>& names) override { return s_->Get(names); }
    Result<std::vector<VarBind>> GetNext(const std::vector<Oid>& names) override { return s_->GetNext(names); }
    Result<void> Set(const std::vector<VarBind>& bindings) override { return s_->Set(bindings); }
    void Close() override { s_->Close(); }

private:
    std::unique_ptr<psnmp::Session> s_;
};

std::string who(const ClientFields& f) { return "协议实例Name=" + f.Name + ", code=" + f.Code; }

}  // namespace

Result<std::unique_ptr<SnmpClient>> ConnectSession(const psnmp::Settings& settings) {
    auto s = psnmp::Session::Connect(settings);
    // The connection error is passed on as it came, and no client is made.
    if (!s) return Fail(s.error());
    return std::unique_ptr<SnmpClient>(std::make_unique<SessionClient>(std::move(*s)));
}

std::expected<psnmp::Settings, Refusal> ClientSettings(const ClientFields& f, bool forWrite) {
    psnmp::Settings s;
    switch (f.Version) {
        case 1: s.version = psnmp::Version::V1; break;
        case 2: s.version = psnmp::Version::V2c; break;
        case 3: s.version = psnmp::Version::V3; break;
        default:
            return std::unexpected(Refusal{who(f) + "的SNMP版本配置错误，值应为 1、2、3中的一个，当前值为" +
                                               std::to_string(f.Version) + ",停止运行",
                                           ""});
    }
    // SNMP's standard agent port, kept when no port is configured.
    s.port = 161;
    if (!f.Port.empty()) {
        std::int64_t port = 0;
        std::string_view text = f.Port;
        // from_chars accepts no leading plus, so it is dropped first. Reading front is valid
        // because Port is not empty here, but a lone "+" leaves nothing and is refused below.
        if (text.front() == '+') text.remove_prefix(1);
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (text.empty() || ec != std::errc() || end != text.data() + text.size())
            return std::unexpected(Refusal{who(f) + "的端口配置错误，停止运行", "invalid port \"" + f.Port + "\""});
        // For example, 65697 becomes 161.
        s.port = static_cast<std::uint16_t>(static_cast<std::uint64_t>(port) & 0xFFFF);  // the low 16 bits
    }
    if (s.version == psnmp::Version::V3) {
        switch (f.SecurityLevel) {
            case 1: s.level = psnmp::SecurityLevel::NoAuthNoPriv; break;
            case 2: s.level = psnmp::SecurityLevel::AuthNoPriv; break;
            case 3: s.level = psnmp::SecurityLevel::AuthPriv; break;
            case 4: s.level = psnmp::SecurityLevel::ReportableOnly; break;
            default:
                return std::unexpected(Refusal{who(f) + "的SNMP安全级别配置错误，值应为 1、2、3、4中的一个，当前值为" +
                                                   std::to_string(f.SecurityLevel) + ",停止运行",
                                               ""});
        }
        // Both names are looked up at every v3 level, so an unknown name is refused even at
        // NoAuthNoPriv.
        auto auth = psnmp::AuthProtocolByName(f.AuthProtocol);
        if (!auth)
            return std::unexpected(Refusal{
                who(f) + "不支持当前配置的认证加密协议(authenticationProtocol)" + f.AuthProtocol + "， 停止运行", ""});
        auto priv = psnmp::PrivProtocolByName(f.PrivacyProtocol);
        if (!priv)
            return std::unexpected(
                Refusal{who(f) + "不支持当前配置的密钥加密方式(modType)" + f.PrivacyProtocol + "， 停止运行", ""});
        s.auth = *auth;
        s.priv = *priv;
        s.user = f.ReadCommunity;
        s.authPassphrase = f.AuthPassword;
        s.privPassphrase = f.PrivPassword;
        s.contextName = f.ContextName;
    } else {
        // For v1 and v2c, AuthPassword serves as the write community. With v3 the same field is
        // the authentication passphrase, and forWrite makes no difference.
        s.community = forWrite ? f.AuthPassword : f.ReadCommunity;
    }
    s.host = f.Ip;
    s.tcp = f.Transport == "tcp";
    // Timeouts below 100 ms, including 0 and negative values, are raised to 100.
    s.timeout = std::chrono::milliseconds(f.Timeout < 100 ? 100 : f.Timeout);
    // Clamping in 64 bits comes before the cast, so a huge or negative count cannot change value
    // when narrowed to int.
    s.retries = static_cast<int>(std::clamp<std::int64_t>(f.Retries, 0, 1000));
    // Matches kMaxOidsPerRequest, the most identifiers BuildReadGroups puts in one group.
    s.maxOids = 60;
    return s;
}

}  // namespace ranvex::protocol::snmp
