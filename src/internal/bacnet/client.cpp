/*
 * Receives BACnet/IP datagrams on a socket shared per UDP port and hands their content to whoever
 * waits for it. Endpoint::Open gives callers for a port the live endpoint, through a registry
 * guarded by registryMu. The receive thread runs receiveLoop, which passes each datagram to
 * handleMsg; that strips the BVLC and NPDU layers, then offers acknowledgements and errors to the
 * transaction manager and publishes discovery answers to the collecting manager. Aborts and
 * rejects travel as error text, which the functions at the top write and read back.
 */
#include "internal/bacnet/client.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <map>
#include <optional>
#include <mutex>
#include <thread>
#include <variant>

#include "internal/bacnet/btypes/names.h"
#include "internal/bacnet/client_internal.h"
#include "internal/bacnet/datalink/datalink.h"
#include "internal/bacnet/encoding/encoding.h"
#include "internal/bacnet/log/log.h"

namespace ranvex::internal::bacnet {

using namespace btypes;
namespace enc = encoding;

// Broadcast needs both an empty Adr and a broadcast address. A destination with Adr set sits
// behind a router, so the datagram goes to that router as a unicast.
BacFunc BvlcFunctionFor(const Address& dest) {
    if (!dest.Adr.empty() || (!dest.IsBroadcast() && !dest.IsSubBroadcast())) return enc::kUnicastNPDU;
    return enc::kBroadcastNPDU;
}

namespace {

constexpr const char* kAborted = "Aborted: ";
constexpr const char* kRejected = "Rejected: ";

const char* abortReasonText(std::uint8_t r) {
    static const char* const names[] = {"other", "buffer overflow", "invalid apdu in this state",
                                        "preempted by higher priority task", "segmentation not supported",
                                        "security error", "insufficient security", "window size out of range",
                                        "application exceeded reply time", "out of resources", "tsm timeout",
                                        "apdu too long"};
    return r < std::size(names) ? names[r] : "proprietary";
}

const char* rejectReasonText(std::uint8_t r) {
    static const char* const names[] = {"other", "buffer overflow", "inconsistent parameters",
                                        "invalid parameter data type", "invalid tag", "missing required parameter",
                                        "parameter out of range", "too many arguments", "undefined enumeration",
                                        "unrecognized service"};
    return r < std::size(names) ? names[r] : "proprietary";
}

// The reason number of an abort or reject failure, when `e` is one.
std::optional<int> abortReason(const platform::Error& e, bool* reject = nullptr) {
    const std::string& m = e.message;
    // With position 0, rfind only tests the start of the message, so an abort that had other text
    // put in front of it no longer counts as one.
    bool isReject = m.rfind(kRejected, 0) == 0;
    if (!isReject && m.rfind(kAborted, 0) != 0) return std::nullopt;
    auto at = m.rfind("(reason ");
    if (at == std::string::npos) return std::nullopt;
    if (reject) *reject = isReject;
    // Skips the 8 characters of the search text; atoi stops at the closing bracket, so "(reason
    // 10)" gives 10.
    return std::atoi(m.c_str() + at + 8);
}

}  // namespace

platform::Error AbortError(bool reject, std::uint8_t reason) {
    return platform::Error(ErrorKind::Protocol, std::string(reject ? kRejected : kAborted) +
                                                    (reject ? rejectReasonText(reason) : abortReasonText(reason)) +
                                                    " (reason " + std::to_string(reason) + ")");
}

bool IsAbort(const platform::Error& e) { return abortReason(e).has_value(); }

bool IsSizeAbort(const platform::Error& e) {
    bool reject = false;
    auto r = abortReason(e, &reject);
    if (!r) return false;
    // Reject numbers mean other things than abort numbers: 4 is a size problem for an abort but an
    // invalid tag for a reject.
    if (reject) return *r == 1;
    return *r == 1 || *r == 4 || *r == 11;
}

namespace detail {

namespace {

std::string octetsText(std::span<const std::uint8_t> b) {
    std::string out = "[";
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(b[i]);
    }
    return out + "]";
}

// The endpoint of each port, and how many of its endpoints still exist: one
// whose last client let go is closing its socket until its deleter has run.
struct PortSlot {
    // Weak, so the registry does not keep an endpoint alive; the clients' shared pointers decide
    // when it dies.
    std::weak_ptr<Endpoint> endpoint;
    int existing = 0;
};
std::mutex registryMu;
std::condition_variable registryCv;
std::map<std::uint16_t, PortSlot>& registry() {
    static std::map<std::uint16_t, PortSlot> r;
    return r;
}

}  // namespace

Endpoint::Endpoint(std::unique_ptr<datalink::DataLink> link, std::size_t bufferSize)
    : link_(std::move(link)), bufferSize_(bufferSize) {
    receiver_ = std::thread([this] { receiveLoop(); });
}

Endpoint::~Endpoint() {
    // The close must come first: the receive loop leaves only when Receive fails, so a join before
    // it could wait forever.
    link_->Close();
    if (receiver_.joinable()) receiver_.join();
}

Result<std::shared_ptr<Endpoint>> Endpoint::Open(const std::string& iface, std::uint16_t port, std::size_t bufferSize) {
    std::shared_ptr<Endpoint> failed;  // let go of after the lock, as its deleter takes it
    std::unique_lock lock(registryMu);
    auto& slot = registry()[port];
    // A failed endpoint that other clients still hold is replaced at once; waiting for it to go
    // would never end, because this call holds a reference to it as well.
    if (auto e = slot.endpoint.lock(); e && !e->Failed()) return e;
    else failed = std::move(e);
    // An endpoint whose last client let go still holds the port until it is
    // deleted: wait for it, then bind afresh.
    if (!failed) registryCv.wait(lock, [&] { return slot.existing == 0; });
    auto link = datalink::NewUDPDataLink(iface, port);
    if (!link) return Fail(link.error());
    // The deleter destroys the endpoint before it takes registryMu: the destructor closes the
    // socket and joins the thread, and only after that may the count drop and let a waiting Open
    // bind the port.
    std::shared_ptr<Endpoint> e(new Endpoint(std::move(*link), bufferSize), [port](Endpoint* p) {
        delete p;
        std::lock_guard relock(registryMu);
        --registry()[port].existing;
        registryCv.notify_all();
    });
    ++slot.existing;
    slot.endpoint = e;
    return e;
}

void Endpoint::receiveLoop() {
    // One buffer, reused: each datagram is handled before the next is read.
    std::vector<std::uint8_t> buffer(bufferSize_);
    while (true) {
        auto got = link_->Receive(buffer);
        if (!got) break;
        handleMsg(got->from, std::span<const std::uint8_t>(buffer).first(got->size));
    }
    failed_ = true;
}

namespace {

// A Network-Number-Is or an I-Am-Router-To-Network reaches the discovery of its network.
void publishNetworkMessage(utsm::Manager<Unconfirmed>& utsm, const NPDU& npdu, const std::vector<Address>& routers) {
    log::Debug("Ignored Network Layer Message");
    // The key is the sender's network number, which networkQuery() collects from 1 to 65534;
    // without a Source there is no key and the message is dropped.
    if (npdu.NetworkLayerMessageType == ndpu::NetworkIs && npdu.Source) {
        utsm.Publish(npdu.Source->Net, Unconfirmed{npdu});
    } else if (npdu.NetworkLayerMessageType == ndpu::IamRouterToNetwork && npdu.Source) {
        utsm.Publish(npdu.Source->Net, Unconfirmed{routers});
    }
}

// An Abort from the server (its flag set) or a Reject ends our request of that invoke id at
// once: nothing else answers it. They are offered even when the rest does not decode.
void offerAbortOrReject(tsm::TSM& tsm, const Address& from, std::span<const std::uint8_t> apduBytes) {
    const std::uint8_t type = apduBytes.empty() ? 0 : apduBytes[0] & 0xF0;
    const bool reject = type == enc::kRejectPDU;
    // Byte 0 holds type and flags, byte 1 the invoke id, byte 2 the reason. For example 0x71 5 4
    // ends request 5 with "segmentation not supported". Without the server flag the abort concerns
    // a request the peer made, not ours.
    if (apduBytes.size() >= 3 && (reject || (type == enc::kAbortPDU && (apduBytes[0] & 0x01)))) {
        tsm.Offer(apduBytes[1], tsm::Peer{from.Mac, std::nullopt}, AbortError(reject, apduBytes[2]));
    }
}

// An I-Am, addressed as the network layer names its sender, reaches the discovery of its
// device. False when it does not decode.
bool publishIAm(utsm::Manager<Unconfirmed>& utsm, const Address& from, const NPDU& npdu, enc::Decoder& body) {
    IAm iam;
    auto r = body.IAm(iam);
    log::Debug("Received IAM Message " + ObjectIDText(iam.ID));
    // Starts from the datagram's sender; a Source in the NPDU then adds the network and address of
    // a device behind the router that sent the datagram.
    iam.Addr = from;
    if (npdu.Source) {
        if (npdu.Source->Net > 0) {
            log::Info("device-network-address ", {{"address", std::to_string(npdu.Source->Net)}});
            iam.Addr.Net = npdu.Source->Net;
        }
        if (!npdu.Source->Adr.empty()) {
            log::Info("device-mstp-mac-address", {{"mac", octetsText(npdu.Source->Adr)}});
            iam.Addr.Adr = npdu.Source->Adr;
        }
    }
    if (!r) {
        log::Error("", {r.error()});
        return false;
    }
    utsm.Publish(iam.ID.Instance, Unconfirmed{iam});
    return true;
}

}  // namespace

void Endpoint::handleMsg(const Address& from, std::span<const std::uint8_t> data) {
    enc::Decoder d(data);
    enc::BVLC bvlc;
    if (auto r = d.BVLC(bvlc); !r) {
        log::Error("BACnet虚拟链路控制解码异常", {r.error()});
        return;
    }
    bool forwarded = bvlc.Function == enc::kForwardedNPDU;
    if (bvlc.Function != enc::kUnicastNPDU && bvlc.Function != enc::kBroadcastNPDU && !forwarded) return;
    if (forwarded) {
        // A forwarded datagram has the 4-byte BVLC header and then the 6-byte address of the
        // original sender, so under 10 bytes there is no NPDU to read.
        if (data.size() < 10) return;
        d.Skip(6);
    }
    NPDU npdu;
    auto routers = d.NPDU(npdu);
    if (!routers) return;
    if (npdu.IsNetworkLayerMessage) publishNetworkMessage(utsm_, npdu, *routers);
    // Taken before the APDU is decoded, so the bytes still begin with the APDU header, which the
    // decode callbacks of the client's calls parse again.
    auto apduBytes = d.Bytes();
    enc::APDU apdu;
    if (auto r = d.APDU(apdu); !r) {
        log::Error("Issue decoding APDU: ", {r.error()});
        offerAbortOrReject(tsm_, from, apduBytes);
        return;
    }
    // Sender and service together form the same kind of pair under which confirmed() took the
    // invoke id.
    tsm::Peer peer{from.Mac, apdu.Service};
    switch (apdu.DataType) {
        case enc::kConfirmedRequest:
            // A request of the peer's own is never an answer to ours, whatever
            // its invoke id.
            log::Debug("Received  Confirmed Service Request");
            break;
        case enc::kSimpleAck:
            log::Debug("Received Simple Ack");
            // A copy is needed: apduBytes points into the receive buffer, which the next datagram
            // overwrites.
            tsm_.Offer(apdu.InvokeId, peer, Octets(apduBytes.begin(), apduBytes.end()));
            break;
        case enc::kComplexAck:
            log::Debug("Received Complex Ack");
            tsm_.Offer(apdu.InvokeId, peer, Octets(apduBytes.begin(), apduBytes.end()));
            break;
        case enc::kErrorPDU: {
            platform::Error e(ErrorKind::Protocol, "error class " + bacerr::ErrorClassText(apdu.Error.Class) +
                                                       " code " + bacerr::ErrorCodeText(apdu.Error.Code));
            if (auto r = tsm_.Offer(apdu.InvokeId, peer, e); !r) {
                log::Debug("unable to Send error to " + std::to_string(apdu.InvokeId) + ": " + r.error().message);
            }
            break;
        }
        case enc::kUnconfirmedRequest: {
            enc::Decoder body(apdu.RawData);
            if (apdu.UnconfirmedService == enc::kIAm) {
                if (!publishIAm(utsm_, from, npdu, body)) return;
            } else if (apdu.UnconfirmedService == enc::kWhoIs) {
                std::int32_t low = 0, high = 0;
                (void)body.WhoIs(low, high);
            } else {
                log::Error("Unconfirmed: " + std::to_string(apdu.UnconfirmedService) + " " + octetsText(apdu.RawData));
            }
            break;
        }
        default: break;
    }
    if (forwarded) log::Debug("Ignored NDPU Forwarded");
}

}  // namespace detail

}  // namespace ranvex::internal::bacnet
