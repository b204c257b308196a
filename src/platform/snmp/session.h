#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/snmp/oid.h"
#include "platform/snmp/security.h"
#include "platform/snmp/value.h"
#include "platform/stop/stop_signal.h"

namespace ranvex::platform::snmp {

enum class Version { V1, V2c, V3 };

// msgFlags of a v3 request; ReportableOnly carries no authentication and no
// privacy, like NoAuthNoPriv.
enum class SecurityLevel { NoAuthNoPriv, AuthNoPriv, AuthPriv, ReportableOnly };

struct Settings {
    std::string host;
    std::uint16_t port = 161;
    bool tcp = false;
    Version version = Version::V2c;
    std::string community;  // v1, v2c
    // v3, user-based security model
    std::string user;
    std::string contextName;
    SecurityLevel level = SecurityLevel::NoAuthNoPriv;
    AuthProtocol auth = AuthProtocol::None;
    std::string authPassphrase;
    PrivProtocol priv = PrivProtocol::None;
    std::string privPassphrase;
    // One attempt waits timeout; each retry waits twice as long as the one before.
    std::chrono::milliseconds timeout{1000};
    int retries = 0;
    // Most identifiers in one GET or GETNEXT; SET has no limit.
    std::size_t maxOids = 60;
    // Once fired, a request waiting for its answer ends at once (ErrorKind::Closed); must
    // outlive the session.
    const stop::StopSignal* stop = nullptr;
};

// One manager session with one agent. Failures: ErrorKind::Connect (socket,
// connection, v3 keys or engine discovery), Timeout (no answer after the
// retries), Protocol (an error status or a report from the agent), Invalid (a
// request that cannot be encoded), Closed (the connection broke or the session
// was closed). A Session is used by one thread at a time; sessions on other
// threads run in parallel except for the short library calls.
class Session {
public:
    // UDP: a socket connected to the agent, nothing sent. TCP: a connection made
    // within the time-out. v3: the keys are made from the passphrases and the
    // agent's engine identifier is discovered, so wrong settings fail here.
    static Result<std::unique_ptr<Session>> Connect(const Settings& settings);
    ~Session();

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Result<std::vector<VarBind>> Get(const std::vector<Oid>& names);
    Result<std::vector<VarBind>> GetNext(const std::vector<Oid>& names);
    Result<void> Set(const std::vector<VarBind>& bindings);
    // A second Close does nothing.
    void Close();
    bool IsOpen() const;

private:
    struct Impl;
    explicit Session(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Text of an SNMP error status ("noSuchName", "wrongType", ...).
std::string ErrorStatusText(long status);

}  // namespace ranvex::platform::snmp
