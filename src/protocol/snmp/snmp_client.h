#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/snmp/session.h"

namespace ranvex::protocol::snmp {

using platform::snmp::Oid;
using platform::snmp::VarBind;

// What the instance and its devices need of an SNMP manager session.
class SnmpClient {
public:
    virtual ~SnmpClient() = default;
    virtual Result<std::vector<VarBind>> Get(const std::vector<Oid>& names) = 0;
    virtual Result<std::vector<VarBind>> GetNext(const std::vector<Oid>& names) = 0;
    virtual Result<void> Set(const std::vector<VarBind>& bindings) = 0;
    virtual void Close() = 0;
};

// Makes and connects a client; the instance's seam for tests.
using Connector = std::function<Result<std::unique_ptr<SnmpClient>>(const platform::snmp::Settings&)>;

// The default connector: a net-snmp session.
Result<std::unique_ptr<SnmpClient>> ConnectSession(const platform::snmp::Settings& settings);

// The instance fields a client is made from.
struct ClientFields {
    std::string Name, Code;
    std::int64_t Timeout = 0;
    std::string Ip, Port, Transport, ReadCommunity, AuthProtocol, AuthPassword, PrivacyProtocol, PrivPassword;
    std::int64_t Version = 0, SecurityLevel = 0;
    std::string ContextName;
    std::int64_t Retries = 0;
};

// A refused setting: the text to log, with the "error" field when there is one.
struct Refusal {
    std::string text;
    std::string error;
};

// The session settings of the read client (community ReadCommunity) or of the
// write client (community AuthPassword). Checks, in order: version, port, and
// for v3 the security level, the authentication name, the privacy name; the
// first refusal ends the check.
std::expected<platform::snmp::Settings, Refusal> ClientSettings(const ClientFields& f, bool forWrite);

}  // namespace ranvex::protocol::snmp
