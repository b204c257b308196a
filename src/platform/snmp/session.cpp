/*
 * Runs SNMP requests through net-snmp's single-session calls, with its own waiting, retries and
 * time-outs. Connecting makes the keys, opens the socket, adds the library session and, for v3,
 * learns the agent's engine; after that Get, GetNext and Set share one exchange routine. That
 * routine sends under the process-wide library lock, waits for the socket without it, and takes
 * the lock again to let the library read, which hands the answer to a callback. The state of the
 * call in progress is one set of fields per session, so calls on one session must not overlap.
 */
#include "platform/snmp/session.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/keytools.h>
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/library/snmp_transport.h>
#include <net-snmp/library/snmpusm.h>
#include <net-snmp/library/transform_oids.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/snmp/library.h"
#include "platform/snmp/transport.h"

namespace ranvex::platform::snmp {

namespace {

using Clock = std::chrono::steady_clock;

// Points at one of the library's constant arrays and owns nothing; len counts sub-identifiers, not
// bytes.
struct ProtoOid {
    const oid* id;
    std::size_t len;
};

// None leaves the switch and gets the library's "no authentication" identifier, so the result is a
// valid identifier for each enum value.
ProtoOid authOid(AuthProtocol p) {
    switch (p) {
        case AuthProtocol::Md5: return {usmHMACMD5AuthProtocol, OID_LENGTH(usmHMACMD5AuthProtocol)};
        case AuthProtocol::Sha: return {usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol)};
        case AuthProtocol::Sha224: return {usmHMAC128SHA224AuthProtocol, OID_LENGTH(usmHMAC128SHA224AuthProtocol)};
        case AuthProtocol::Sha256: return {usmHMAC192SHA256AuthProtocol, OID_LENGTH(usmHMAC192SHA256AuthProtocol)};
        case AuthProtocol::Sha384: return {usmHMAC256SHA384AuthProtocol, OID_LENGTH(usmHMAC256SHA384AuthProtocol)};
        case AuthProtocol::Sha512: return {usmHMAC384SHA512AuthProtocol, OID_LENGTH(usmHMAC384SHA512AuthProtocol)};
        case AuthProtocol::None: break;
    }
    return {usmNoAuthProtocol, OID_LENGTH(usmNoAuthProtocol)};
}

// The variants with the Reeder key extension are the ones the library names Cisco; the plain names
// use the other extension. Mixing them up gives keys the agent does not share.
ProtoOid privOid(PrivProtocol p) {
    switch (p) {
        case PrivProtocol::Des: return {usmDESPrivProtocol, OID_LENGTH(usmDESPrivProtocol)};
        case PrivProtocol::Aes: return {usmAESPrivProtocol, OID_LENGTH(usmAESPrivProtocol)};
        case PrivProtocol::Aes192: return {usmAES192PrivProtocol, OID_LENGTH(usmAES192PrivProtocol)};
        case PrivProtocol::Aes256: return {usmAES256PrivProtocol, OID_LENGTH(usmAES256PrivProtocol)};
        case PrivProtocol::Aes192C: return {usmAES192CiscoPrivProtocol, OID_LENGTH(usmAES192CiscoPrivProtocol)};
        case PrivProtocol::Aes256C: return {usmAES256CiscoPrivProtocol, OID_LENGTH(usmAES256CiscoPrivProtocol)};
        case PrivProtocol::None: break;
    }
    return {usmNoPrivProtocol, OID_LENGTH(usmNoPrivProtocol)};
}

// Indexed by the error-status number, so the order is fixed by the protocol: 0 is noError, 5 is
// genErr, 18 is inconsistentName.
constexpr const char* kStatusNames[] = {
    "noError",      "tooBig",           "noSuchName",        "badValue",           "readOnly",
    "genErr",       "noAccess",         "wrongType",         "wrongLength",        "wrongEncoding",
    "wrongValue",   "noCreation",       "inconsistentValue", "resourceUnavailable", "commitFailed",
    "undoFailed",   "authorizationError", "notWritable",     "inconsistentName",
};

// The library's oid type can be wider than 32 bits, so the numbers are converted one by one
// instead of reusing the memory.
std::vector<oid> toLibOid(const Oid& id) { return std::vector<oid>(id.begin(), id.end()); }

Oid fromLibOid(const oid* id, std::size_t len) {
    Oid out(len);
    for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint32_t>(id[i]);
    return out;
}

// The content of an Opaque that the library decoded into one of its special
// 64-bit types, encoded again so it reads as the other Opaque contents do.
std::string opaqueInteger(std::uint8_t subtype, std::uint64_t v, bool isSigned) {
    // Starts from all eight bytes, highest first; the loop below then drops leading bytes that
    // carry no information.
    std::string bytes;
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((v >> shift) & 0xFF));
    // minimal two's complement (signed) or unsigned form
    while (bytes.size() > 1) {
        // A leading byte may go only if the next byte keeps the sign. Signed -1 shrinks from eight
        // FF bytes to one, while 128 stays 00 80, since 80 alone would read as -128.
        const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
        if (isSigned ? ((b0 == 0x00 && !(b1 & 0x80)) || (b0 == 0xFF && (b1 & 0x80))) : (b0 == 0x00 && !(b1 & 0x80)))
            bytes.erase(0, 1);
        else
            break;
    }
    // Needed for unsigned values from 2^63 up, whose eight bytes begin with a set bit; the extra
    // zero makes nine bytes and keeps them from reading as negative.
    if (!isSigned && (static_cast<unsigned char>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
    // Two tag bytes and a length. The content is one to nine bytes, so a single length byte is
    // enough: the value 5 ends in 01 05.
    std::string out{'\x9f', static_cast<char>(subtype), static_cast<char>(bytes.size())};
    return out + bytes;
}

// Copies the value out of the library's variable, because the PDU that holds it is freed after the
// callback. The type tells which field of the result is filled; a missing value pointer gives zero
// or empty content.
Value fromLibVar(const netsnmp_variable_list* var) {
    Value v;
    v.type = var->type;
    const auto raw = [&] {
        return var->val.string && var->val_len ? std::string(reinterpret_cast<const char*>(var->val.string), var->val_len)
                                               : std::string();
    };
    switch (var->type) {
        case ASN_INTEGER: v.integer = var->val.integer ? *var->val.integer : 0; break;
        case ASN_COUNTER:
        case ASN_GAUGE:
        case ASN_TIMETICKS:
        case ASN_UINTEGER:
            // The library keeps these 32-bit numbers in a long; the mask drops the upper half, so
            // a long holding -1 reads as 4294967295.
            v.number = var->val.integer ? (static_cast<std::uint64_t>(*var->val.integer) & 0xFFFFFFFFu) : 0;
            break;
        case ASN_COUNTER64:
            // The library stores the two 32-bit halves apart: high 1 and low 5 make 4294967301.
            if (var->val.counter64)
                v.number = (static_cast<std::uint64_t>(var->val.counter64->high) << 32) |
                           (var->val.counter64->low & 0xFFFFFFFFu);
            break;
        case ASN_OBJECT_ID:
            // val_len is in bytes, so it is divided to get the number of sub-identifiers.
            if (var->val.objid) v.objectId = fromLibOid(var->val.objid, var->val_len / sizeof(oid));
            break;
#ifdef NETSNMP_WITH_OPAQUE_SPECIAL_TYPES
        case ASN_OPAQUE_FLOAT: v.real = var->val.floatVal ? *var->val.floatVal : 0; break;
        case ASN_OPAQUE_DOUBLE: v.real = var->val.doubleVal ? *var->val.doubleVal : 0; break;
        case ASN_OPAQUE_COUNTER64:
        case ASN_OPAQUE_U64:
        case ASN_OPAQUE_I64: {
            std::uint64_t n = 0;
            if (var->val.counter64)
                n = (static_cast<std::uint64_t>(var->val.counter64->high) << 32) | (var->val.counter64->low & 0xFFFFFFFFu);
            v.octets = opaqueInteger(var->type, n, var->type == ASN_OPAQUE_I64);
            // The octets now hold the full encoded content, so the type goes back to plain Opaque
            // and callers need not know the library's special integer types.
            v.type = tag::kOpaque;
            break;
        }
#endif
        // These carry no content; the type alone tells the caller that the object or instance is
        // absent or the view has ended.
        case ASN_NULL:
        case SNMP_NOSUCHOBJECT:
        case SNMP_NOSUCHINSTANCE:
        case SNMP_ENDOFMIBVIEW: break;
        default: v.octets = raw(); break;
    }
    return v;
}

}  // namespace

std::string ErrorStatusText(long status) {
    // Numbers outside the table, such as 19 or -1, are shown as digits by the line below.
    if (status >= 0 && status < static_cast<long>(std::size(kStatusNames))) return kStatusNames[status];
    return "error status " + std::to_string(status);
}

// The library session holds a raw pointer to this object as its callback_magic, so it must stay at
// one address until close() has run.
struct Session::Impl {
    Settings settings;
    std::string what;                     // "udp:host/port", for messages
    void* handle = nullptr;               // the library's single session; under LibraryLock
    netsnmp_transport* transport = nullptr;  // owned by handle
    // Once set it stays set: later exchanges fail with Closed, and a working session needs a new
    // Connect.
    bool broken = false;

    // The exchange in progress: the callback fills these for the call it belongs to.
    std::uint64_t callId = 0;
    // Set by the callback once the answer is final; further PDUs for the same call are then
    // ignored.
    bool done = false;
    // True during engine discovery, when a report from the agent is the expected answer and not a
    // failure.
    bool acceptReport = false;
    Result<std::vector<VarBind>> answer = std::vector<VarBind>{};
    // Request ids of this session: from an unpredictable start, so that answers sent
    // ahead cannot name the next request. The ids of the call's attempts are the only
    // ones an answer may carry.
    long nextReqid = firstReqid();
    std::vector<long> inFlight;

    static long firstReqid() {
        std::random_device rd;
        return static_cast<long>(std::uniform_int_distribution<std::uint32_t>(1, kMaxReqid)(rd));
    }
    long takeReqid() {
        const long id = nextReqid;
        // Goes from 2147483647 back to 1, leaving out 0 and negative numbers.
        nextReqid = nextReqid >= static_cast<long>(kMaxReqid) ? 1 : nextReqid + 1;
        return id;
    }
    // The largest positive signed 32-bit number, since a request id is a signed 32-bit integer in
    // the protocol.
    static constexpr std::uint32_t kMaxReqid = 0x7FFFFFFF;

    // v3 keys, localised to the agent's engine, as installed for this session.
    std::vector<std::uint8_t> authKey, privKey;
    // While false, a user found in the library's table was put there by another session, so
    // ensureUser replaces it without trusting its keys.
    bool userInstalled = false;

    // Runs inside library calls made under LibraryLock, on the calling thread, so it must not take
    // that lock again. Returning 1 tells the library that the PDU has been dealt with.
    static int onPdu(int op, netsnmp_session* sp, int, netsnmp_pdu* pdu, void* magic) {
        // Two contexts arrive here: the session's magic is the Impl, the request's magic is the id
        // of the call that sent it.
        auto* self = static_cast<Impl*>(sp->callback_magic);
        if (op == NETSNMP_CALLBACK_OP_DISCONNECT) {
            // Just a mark: the library is still working on this session, so closing is left to
            // close().
            self->broken = true;
            return 1;
        }
        if (op != NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE || pdu == nullptr) return 1;
        // If call 7 timed out and its answer comes during call 8, the numbers differ and it is
        // dropped; so is a second answer once the call is done.
        if (reinterpret_cast<std::uintptr_t>(magic) != self->callId || self->done) return 1;
        if (pdu->command == SNMP_MSG_REPORT) {
            const int kind = snmpv3_get_report_type(pdu);
            // The library answers this one itself by sending again with the agent's time.
            if (kind == SNMPERR_NOT_IN_TIME_WINDOW && !self->acceptReport) return 1;
            // In a probe the report itself is success with no bindings; discoverEngine then looks
            // for the engine id in the library session.
            self->done = true;
            if (self->acceptReport) self->answer = std::vector<VarBind>{};
            else self->answer = Fail(ErrorKind::Protocol, std::string("agent reported: ") + snmp_api_errstring(kind));
            return 1;
        }
        // The library matches the answer to a request it sent; this keeps to the ids of
        // the call in flight whatever it matched.
        if (std::find(self->inFlight.begin(), self->inFlight.end(), pdu->reqid) == self->inFlight.end()) return 1;
        self->done = true;
        // An error status applies to the whole request, so no bindings are returned with it. The
        // index counts bindings from 1.
        if (pdu->errstat != SNMP_ERR_NOERROR) {
            self->answer = Fail(ErrorKind::Protocol, "agent answered " + ErrorStatusText(pdu->errstat) +
                                                         " (binding " + std::to_string(pdu->errindex) + ")");
            return 1;
        }
        std::vector<VarBind> binds;
        for (auto* var = pdu->variables; var != nullptr; var = var->next_variable)
            binds.push_back(VarBind{fromLibOid(var->name, var->name_length), fromLibVar(var)});
        self->answer = std::move(binds);
        return 1;
    }

    // The result belongs to the handle, which must not be null here, and is gone once the handle
    // is closed.
    netsnmp_session* libSession() const { return snmp_sess_session(handle); }

    // The library keeps one USM user per engine and name for the whole process;
    // two sessions with the same name and different keys take turns, so each
    // puts its own keys back before it uses the library. Under LibraryLock.
    Result<void> ensureUser() {
        if (settings.version != Version::V3) return {};
        netsnmp_session* sp = libSession();
        // Before discovery there is no engine to localise keys to. Returning success lets the
        // probe, which needs no keys, go out.
        if (sp->securityEngineIDLen == 0) return {};
        usmUser* user = usm_get_user(sp->securityEngineID, sp->securityEngineIDLen, sp->securityName);
        // The length test comes first, so memcmp reads no further than either key, and an empty
        // key is not read at all.
        const auto sameKey = [](const u_char* key, std::size_t len, const std::vector<std::uint8_t>& want) {
            return len == want.size() && (len == 0 || std::memcmp(key, want.data(), len) == 0);
        };
        const ProtoOid a = authOid(settings.auth), p = privOid(settings.priv);
        // Protocols are compared as well as keys, since equal key bytes do not prove the same
        // algorithm. When everything matches, the user is left alone and the costly rebuild is
        // avoided.
        if (user && userInstalled && sameKey(user->authKey, user->authKeyLen, authKey) &&
            sameKey(user->privKey, user->privKeyLen, privKey) && user->authProtocol &&
            snmp_oid_compare(user->authProtocol, user->authProtocolLen, a.id, a.len) == 0 && user->privProtocol &&
            snmp_oid_compare(user->privProtocol, user->privProtocolLen, p.id, p.len) == 0)
            return {};
        if (user) {
            // Removing unlinks the user from the library's list and freeing releases it; in the
            // other order the list would point at freed memory.
            usm_remove_user(user);
            usm_free_user(user);
        }
        // With this flag set the library takes the user as already made: the next call would
        // report success and create nothing.
        sp->flags &= ~SNMP_FLAGS_USER_CREATED;
        if (usm_create_user_from_session(sp) != SNMPERR_SUCCESS)
            return Fail(ErrorKind::Connect, what + ": cannot make the keys of user \"" + settings.user + "\"");
        // The creation returns just a status, so the user is looked up again to reach its
        // localised keys.
        user = usm_get_user(sp->securityEngineID, sp->securityEngineIDLen, sp->securityName);
        if (!user) return Fail(ErrorKind::Connect, what + ": cannot make the keys of user \"" + settings.user + "\"");
        // Kept as the reference for the comparison above, which shows on later calls whether
        // another session has replaced the user.
        authKey.assign(user->authKey, user->authKey + user->authKeyLen);
        privKey.assign(user->privKey, user->privKey + user->privKeyLen);
        userInstalled = true;
        return {};
    }

    // Engine discovery: the agent's report names its engine; the keys are then localised to
    // it. Without the library lock.
    Result<void> discoverEngine() {
        // Sends a request without bindings. exchange takes the library lock itself, so the lock
        // below can be taken only after it returns.
        auto probe = exchange(SNMP_MSG_GET, {}, true);
        if (!probe) return Fail(ErrorKind::Connect, "engine discovery " + probe.error().message);
        std::lock_guard guard(LibraryLock());
        if (libSession()->securityEngineIDLen == 0) return Fail(ErrorKind::Connect, what + ": the agent named no engine");
        // Makes the localised keys now, so that a failure shows in Connect and not in the first
        // request.
        return ensureUser();
    }

    // Called under LibraryLock. The caller owns the returned PDU; on failure the result is null,
    // error is set and the partly built PDU is already freed.
    netsnmp_pdu* buildPdu(int command, const std::vector<VarBind>& binds, std::string& error) {
        netsnmp_pdu* pdu = snmp_pdu_create(command);
        for (const auto& b : binds) {
            auto name = toLibOid(b.name);
            if (name.empty()) {
                error = "cannot encode the empty object identifier";
                snmp_free_pdu(pdu);
                return nullptr;
            }
            // Reading requests name objects without values, so whatever value the binding holds is
            // ignored and a null is sent.
            if (command != SNMP_MSG_SET) {
                snmp_add_null_var(pdu, name.data(), name.size());
                continue;
            }
            const Value& v = b.value;
            netsnmp_variable_list* added = nullptr;
            // The library copies the bytes while it adds a variable, so each case can pass the
            // address of a local.
            switch (v.type) {
                case tag::kInteger: {
                    long n = static_cast<long>(v.integer);
                    added = snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_INTEGER, &n, sizeof n);
                    break;
                }
                case tag::kCounter32:
                case tag::kGauge32:
                case tag::kTimeTicks:
                case tag::kUnsigned32: {
                    u_long n = static_cast<u_long>(v.number);
                    added = snmp_pdu_add_variable(pdu, name.data(), name.size(), v.type, &n, sizeof n);
                    break;
                }
                case tag::kCounter64: {
                    // High half first, then low: 4294967301 becomes 1 and 5, the reverse of the
                    // step in fromLibVar.
                    counter64 c{static_cast<u_long>(v.number >> 32), static_cast<u_long>(v.number & 0xFFFFFFFFu)};
                    added = snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_COUNTER64, &c, sizeof c);
                    break;
                }
                case tag::kObjectId: {
                    auto id = toLibOid(v.objectId);
                    // The length is given in bytes, not in sub-identifiers.
                    added = snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OBJECT_ID, id.data(),
                                                  id.size() * sizeof(oid));
                    break;
                }
                case tag::kNull:
                    added = snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_NULL, nullptr, 0);
                    break;
#ifdef NETSNMP_WITH_OPAQUE_SPECIAL_TYPES
                case tag::kOpaqueFloat: {
                    float f = static_cast<float>(v.real);
                    added = snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OPAQUE_FLOAT, &f, sizeof f);
                    break;
                }
                case tag::kOpaqueDouble: {
                    double d = v.real;
                    added = snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_OPAQUE_DOUBLE, &d, sizeof d);
                    break;
                }
#endif
                default:
                    // Octet strings and other byte-valued types go out as they are, under the
                    // caller's type number. A type the library does not accept yields null and
                    // becomes the error below.
                    added = snmp_pdu_add_variable(pdu, name.data(), name.size(), v.type,
                                                  v.octets.empty() ? nullptr : v.octets.data(), v.octets.size());
                    break;
            }
            // Freeing the PDU also frees the variables added before this one.
            if (added == nullptr) {
                error = "cannot encode the value of " + FormatOid(b.name);
                snmp_free_pdu(pdu);
                return nullptr;
            }
        }
        return pdu;
    }

    // Throws away what waits on the socket: answers that came after their call had
    // given up, or that an agent sent ahead. Datagrams go unread; a stream's messages
    // go through the library, which takes them as a whole and finds no call for them.
    // Under LibraryLock, between calls (inFlight empty).
    void drain() {
        const int fd = transport ? transport->sock : -1;
        if (fd < 0) return;
        for (int i = 0; i < kMaxDrained; ++i) {
            if (!settings.tcp) {
                char byte;
                // One byte is enough: the kernel discards the rest of a datagram, and MSG_DONTWAIT
                // ends the loop with an error when the queue is empty.
                const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_TRUNC);
                // Zero counts as a datagram too, an empty one, and not as the end of the
                // connection; an interrupted read is tried again.
                if (n >= 0 || errno == EINTR) continue;
                return;
            }
            pollfd p{fd, POLLIN, 0};
            // A time-out of 0 asks whether data is waiting and returns at once, because the
            // library lock is held.
            if (::poll(&p, 1, 0) <= 0 || broken) return;
            // A plain fd_set cannot hold descriptors from FD_SETSIZE up; this one is sized for the
            // actual descriptor and must be cleaned up after use.
            netsnmp_large_fd_set set;
            netsnmp_large_fd_set_init(&set, fd + 1);
            netsnmp_large_fd_setfd(fd, &set);
            snmp_sess_read2(handle, &set);
            netsnmp_large_fd_set_cleanup(&set);
            // The library can close the socket while reading, for instance when the peer ends the
            // stream; polling it further would be pointless.
            if (transport->sock < 0) return;
        }
    }
    static constexpr int kMaxDrained = 10000;  // an agent that floods cannot hold the call here

    // One request with our retries: attempt i waits timeout * 2^i. The
    // library is only entered to send and to take in a datagram.
    Result<std::vector<VarBind>> exchange(int command, const std::vector<VarBind>& binds, bool probe) {
        if (handle == nullptr || broken) return Fail(ErrorKind::Closed, what + ": connection closed");
        // Two retries mean three attempts; a negative setting counts as none.
        const int attempts = 1 + std::max(0, settings.retries);
        // At least one millisecond, because doubling zero would leave each attempt without any
        // wait.
        const auto base = std::max(settings.timeout, std::chrono::milliseconds(1));
        {
            std::lock_guard lock(LibraryLock());
            // The number changes before the library is entered below, so callbacks run by the
            // time-out check or by drain() see requests of earlier calls as foreign.
            ++callId;
            done = false;
            acceptReport = probe;
            answer = std::vector<VarBind>{};
            inFlight.clear();
            snmp_sess_timeout(handle);  // drops requests of earlier calls that are past their time
            drain();
        }
        if (broken) return Fail(ErrorKind::Closed, what + ": connection closed by the agent");
        for (int attempt = 0; attempt < attempts; ++attempt) {
            // With a time-out of 1 s the waits are 1, 2, 4 s and so on. The cap on the shift holds
            // them at 1024 times the base.
            const auto wait = base * (1LL << std::min(attempt, 10));
            {
                std::lock_guard lock(LibraryLock());
                // Under the same lock as the send: between two locks another session with the same
                // user name could put its own keys in place.
                if (auto u = ensureUser(); !u) return Fail(u.error());
                std::string error;
                netsnmp_pdu* pdu = nullptr;
                if (probe) {
                    // Built by hand with an empty user and no authentication, as no engine is
                    // known and no key can exist yet.
                    pdu = snmp_pdu_create(SNMP_MSG_GET);
                    pdu->version = SNMP_VERSION_3;
                    // Allocated with strdup because freeing the PDU also frees this text.
                    pdu->securityName = strdup("");
                    pdu->securityNameLen = 0;
                    pdu->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
                    pdu->securityModel = SNMP_SEC_MODEL_USM;
                } else {
                    pdu = buildPdu(command, binds, error);
                    if (!pdu) return Fail(ErrorKind::Invalid, what + ": " + error);
                }
                pdu->reqid = takeReqid();
                // Ids of earlier attempts stay in the list, so a slow answer to the first attempt
                // still counts while the second is waiting.
                inFlight.push_back(pdu->reqid);
                // Gives the library's record of the request the same lifetime as our wait, in
                // microseconds, so that snmp_sess_timeout can drop it at the start of a later
                // call.
                libSession()->timeout = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
                // After a successful send the library owns the PDU; a return of 0 leaves it with
                // us, so it is freed below. The call id travels as the request's magic, for onPdu
                // to compare.
                if (snmp_sess_async_send(handle, pdu, &Impl::onPdu,
                                         reinterpret_cast<void*>(static_cast<std::uintptr_t>(callId))) == 0) {
                    const int err = libSession()->s_snmp_errno;
                    snmp_free_pdu(pdu);
                    if (transport->sock < 0) broken = true;
                    return Fail(err == SNMPERR_BAD_SENDTO ? ErrorKind::Write : ErrorKind::Invalid,
                                what + ": " + snmp_api_errstring(err));
                }
            }
            // Counted from after the send on the steady clock, so changes of the system time do
            // not affect it.
            const auto deadline = Clock::now() + wait;
            while (true) {
                // Read again on each round, since the library can close the socket during the
                // previous read.
                int fd = transport->sock;
                if (broken || fd < 0) {
                    broken = true;
                    return Fail(ErrorKind::Closed, what + ": connection closed by the agent");
                }
                const int ms = stop::PollMillisLeft(deadline);
                // The time of this attempt is up: go on to the next one, or to the time-out error
                // after the last.
                if (ms == 0) break;
                pollfd p{fd, POLLIN, 0};
                // Waits without the lock, so other sessions can use the library meanwhile.
                const auto rc = stop::PollWith(p, settings.stop, ms);
                // A stop ends the whole call, including the attempts that remain.
                if (rc == stop::PollResult::Stopped) return Fail(ErrorKind::Closed, what + ": stopped");
                if (rc != stop::PollResult::Ready) continue;
                std::lock_guard lock(LibraryLock());
                // Another session may have replaced the user during the wait, and the library
                // needs our keys to check and decrypt what it is about to read.
                if (auto u = ensureUser(); !u) return Fail(u.error());
                netsnmp_large_fd_set set;
                netsnmp_large_fd_set_init(&set, fd + 1);
                netsnmp_large_fd_setfd(fd, &set);
                // May run onPdu before it returns, which fills answer and done. A read can also
                // bring nothing for this call, such as part of a stream message or a late answer;
                // the loop then waits for the rest of the time.
                snmp_sess_read2(handle, &set);
                netsnmp_large_fd_set_cleanup(&set);
                if (done) return std::move(answer);
            }
        }
        return Fail(ErrorKind::Timeout, what + ": request timeout");
    }

    // Can be called again, as the handle is null after the first time. The transport is freed
    // together with the handle, so its pointer is cleared too.
    void close() {
        std::lock_guard lock(LibraryLock());
        if (handle) snmp_sess_close(handle);
        handle = nullptr;
        transport = nullptr;
    }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closes before impl_ is destroyed, because the library session points at it until then.
Session::~Session() { Close(); }

void Session::Close() {
    if (impl_) impl_->close();
}

// Tells what is known locally and sends nothing: a silent agent still counts as open.
bool Session::IsOpen() const { return impl_ && impl_->handle && !impl_->broken; }

namespace {

// The level has a meaning just for v3; for v1 and v2c it is ignored.
bool needsAuth(const Settings& s) {
    return s.version == Version::V3 && (s.level == SecurityLevel::AuthNoPriv || s.level == SecurityLevel::AuthPriv);
}
bool needsPriv(const Settings& s) { return s.version == Version::V3 && s.level == SecurityLevel::AuthPriv; }

// The localisable keys of the passphrases that the security level needs.
struct UserKeys {
    u_char auth[USM_AUTH_KU_LEN];
    u_char priv[USM_PRIV_KU_LEN];
    // Each length goes in as the buffer's capacity and comes back from generate_Ku as the size of
    // the key.
    size_t authLen = sizeof auth, privLen = sizeof priv;
};

// Keys from the passphrases first: a protocol or passphrase missing for the level fails the
// connect before any traffic.
Result<void> makeKeys(const Settings& s, const std::string& what, UserKeys& keys) {
    const bool needAuth = needsAuth(s), needPriv = needsPriv(s);
    if (needAuth && s.auth == AuthProtocol::None)
        return Fail(ErrorKind::Connect, what + ": the security level needs an authentication protocol");
    if (needPriv && s.priv == PrivProtocol::None)
        return Fail(ErrorKind::Connect, what + ": the security level needs a privacy protocol");
    constexpr std::size_t kMinPassphrase = 8;
    if (needAuth && s.authPassphrase.size() < kMinPassphrase)
        return Fail(ErrorKind::Connect, what + ": the authentication passphrase is shorter than 8 characters");
    if (needPriv && s.privPassphrase.size() < kMinPassphrase)
        return Fail(ErrorKind::Connect, what + ": the privacy passphrase is shorter than 8 characters");
    const ProtoOid a = authOid(s.auth);
    std::lock_guard lock(LibraryLock());
    // Connect calls makeKeys for each version before any other library use, so v1 and v2c sessions
    // also get the library initialised here, although they make no keys.
    EnsureLibrary();
    if (needAuth && generate_Ku(a.id, static_cast<u_int>(a.len), reinterpret_cast<const u_char*>(s.authPassphrase.data()),
                                s.authPassphrase.size(), keys.auth, &keys.authLen) != SNMPERR_SUCCESS)
        return Fail(ErrorKind::Connect, what + ": cannot make a key from the authentication passphrase (at least 8 characters)");
    // The privacy key is hashed with the authentication protocol too, as v3 defines it; the
    // privacy protocol matters later, when the key is localised.
    if (needPriv && generate_Ku(a.id, static_cast<u_int>(a.len), reinterpret_cast<const u_char*>(s.privPassphrase.data()),
                                s.privPassphrase.size(), keys.priv, &keys.privLen) != SNMPERR_SUCCESS)
        return Fail(ErrorKind::Connect, what + ": cannot make a key from the privacy passphrase (at least 8 characters)");
    return {};
}

// The user-based security of a v3 session; the texts it points at must outlive the
// session's addition.
void fillUser(netsnmp_session& sess, const Settings& s, const UserKeys& keys, std::string& user, std::string& context) {
    const bool needAuth = needsAuth(s), needPriv = needsPriv(s);
    const ProtoOid a = authOid(s.auth), p = privOid(s.priv);
    sess.version = SNMP_VERSION_3;
    sess.flags |= SNMP_FLAGS_DONT_PROBE;
    sess.securityModel = SNMP_SEC_MODEL_USM;
    sess.securityName = user.data();
    sess.securityNameLen = user.size();
    sess.contextName = context.data();
    sess.contextNameLen = context.size();
    // Privacy is tested first because AuthPriv makes both flags true.
    sess.securityLevel = needPriv ? SNMP_SEC_LEVEL_AUTHPRIV : needAuth ? SNMP_SEC_LEVEL_AUTHNOPRIV : SNMP_SEC_LEVEL_NOAUTH;
    sess.securityAuthProto = const_cast<oid*>(a.id);
    sess.securityAuthProtoLen = a.len;
    sess.securityPrivProto = const_cast<oid*>(p.id);
    sess.securityPrivProtoLen = p.len;
    if (needAuth) {
        // The session's key field has the same library size as the buffer, so the key fits. It is
        // not yet tied to an engine; the library localises it when ensureUser creates the user.
        std::memcpy(sess.securityAuthKey, keys.auth, keys.authLen);
        sess.securityAuthKeyLen = keys.authLen;
    }
    if (needPriv) {
        std::memcpy(sess.securityPrivKey, keys.priv, keys.privLen);
        sess.securityPrivKeyLen = keys.privLen;
    }
}

}  // namespace

Result<std::unique_ptr<Session>> Session::Connect(const Settings& s) {
    auto impl = std::make_unique<Impl>();
    impl->settings = s;
    impl->what = std::string(s.tcp ? "tcp" : "udp") + ":" + s.host + "/" + std::to_string(s.port);
    const bool v3 = s.version == Version::V3;
    UserKeys keys;
    if (auto made = makeKeys(s, impl->what, keys); !made) return Fail(made.error());

    // Done before the lock is taken, since connecting can wait for the network.
    auto fd = ConnectSocket(s, "dial " + impl->what);
    if (!fd) return Fail(fd.error());

    // A unique_lock, because v3 has to release it before discovery.
    std::unique_lock lock(LibraryLock());
    netsnmp_transport* t = MakeTransport(s, *fd, impl->what);
    if (!t) return Fail(ErrorKind::Connect, impl->what + ": out of memory");

    netsnmp_session sess;
    snmp_sess_init(&sess);
    // The library must not resend on its own time-out: exchange does the retries, each with a new
    // request id.
    sess.retries = 0;
    sess.timeout = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::max(s.timeout, std::chrono::milliseconds(1))).count());
    sess.callback = &Impl::onPdu;
    // Moving the unique_ptr into the Session later does not move the Impl, so this pointer stays
    // valid.
    sess.callback_magic = impl.get();
    // Local copies, because the library's fields want writable pointers. They live until the
    // function returns, past snmp_sess_add, which copies them.
    std::string community = s.community, user = s.user, context = s.contextName;
    if (!v3) {
        sess.version = s.version == Version::V1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
        sess.community = reinterpret_cast<u_char*>(community.data());
        sess.community_len = community.size();
    } else {
        fillUser(sess, s, keys, user, context);
    }
    impl->handle = snmp_sess_add(&sess, t, nullptr, nullptr);  // frees t when it fails
    // There is no handle to ask after a failure, so the error number is read from our own
    // structure.
    if (impl->handle == nullptr) return Fail(ErrorKind::Connect, impl->what + ": " + snmp_api_errstring(sess.s_snmp_errno));
    impl->transport = t;
    // The library clears this flag when the session is added; without it every send
    // before the engine is known would run the library's own probe, which waits for
    // the agent inside our lock.
    if (v3) snmp_sess_session(impl->handle)->flags |= SNMP_FLAGS_DONT_PROBE;
    // From here on the Session's destructor closes the library session on each early return.
    std::unique_ptr<Session> session(new Session(std::move(impl)));
    // No request has been sent for v1 or v2c, so a wrong community shows up in the first call and
    // not here.
    if (!v3) return session;

    // Discovery takes the same non-recursive lock, and so does Close in the destructor when
    // discovery fails; holding it here would deadlock.
    lock.unlock();
    if (auto found = session->impl_->discoverEngine(); !found) return Fail(found.error());
    return session;
}

Result<std::vector<VarBind>> Session::Get(const std::vector<Oid>& names) {
    // Checked before any traffic; exactly maxOids names are still allowed.
    if (names.size() > impl_->settings.maxOids)
        return Fail(ErrorKind::Invalid, impl_->what + ": " + std::to_string(names.size()) +
                                            " object identifiers in one request, at most " +
                                            std::to_string(impl_->settings.maxOids));
    std::vector<VarBind> binds;
    binds.reserve(names.size());
    // The empty value is a filler that buildPdu ignores for reading requests.
    for (const auto& n : names) binds.push_back(VarBind{n, {}});
    return impl_->exchange(SNMP_MSG_GET, binds, false);
}

Result<std::vector<VarBind>> Session::GetNext(const std::vector<Oid>& names) {
    if (names.size() > impl_->settings.maxOids)
        return Fail(ErrorKind::Invalid, impl_->what + ": " + std::to_string(names.size()) +
                                            " object identifiers in one request, at most " +
                                            std::to_string(impl_->settings.maxOids));
    std::vector<VarBind> binds;
    binds.reserve(names.size());
    for (const auto& n : names) binds.push_back(VarBind{n, {}});
    // The agent answers with the object that follows each name, so the returned names normally
    // differ from those asked for.
    return impl_->exchange(SNMP_MSG_GETNEXT, binds, false);
}

Result<void> Session::Set(const std::vector<VarBind>& bindings) {
    // The returned bindings are dropped: a refused value arrives as an error status for the whole
    // request. A retry sends the same values again, so an agent whose answer was lost can receive
    // them twice.
    auto r = impl_->exchange(SNMP_MSG_SET, bindings, false);
    if (!r) return Fail(r.error());
    return {};
}

}  // namespace ranvex::platform::snmp
