/*
 * Carries out the client's BACnet calls on top of a shared endpoint. Confirmed reads and writes go
 * through confirmed(), which takes an invoke id, encodes the request once, then sends it and waits
 * for the answer as often as the call's Procedure allows. Discovery calls instead subscribe to the
 * collecting manager, broadcast a question and filter what arrived in time. Objects() is built
 * from the read calls. Calls hold their own reference to the endpoint while they use it, so a
 * Close() from another thread makes later calls fail without destroying the endpoint under a
 * running one.
 */
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "internal/bacnet/btypes/names.h"
#include "internal/bacnet/client.h"
#include "internal/bacnet/client_internal.h"
#include "internal/bacnet/encoding/encoding.h"
#include "internal/bacnet/log/log.h"

namespace ranvex::internal::bacnet {

using namespace btypes;
namespace enc = encoding;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReceiveBuffer = 65536;  // a whole UDP datagram, never cut

// Keeps the kind but moves the original text away from the start, so IsAbort() and IsSizeAbort()
// no longer recognise a wrapped abort.
platform::Error wrap(const std::string& prefix, const platform::Error& e) {
    return platform::Error(e.kind, prefix + e.message);
}

// Holds the endpoint until Close(), which the destructor also calls. mu_ is not held while a
// request is sent or its answer awaited, so several threads can have requests open at once.
class client final : public Client {
public:
    client(std::shared_ptr<detail::Endpoint> ep, datalink::LinkAddresses addrs, Timings t)
        : endpoint_(std::move(ep)), addrs_(std::move(addrs)), timings_(t) {}
    ~client() override { Close(); }

    Result<> ClientClose() override { return Close(); }
    Result<> Close() override {
        // Declared outside the locked block so the reference is dropped after mu_ is free:
        // dropping the last one closes the socket and joins the receive thread. A second Close()
        // moves out a null pointer and changes nothing.
        std::shared_ptr<detail::Endpoint> last;
        {
            std::lock_guard lock(mu_);
            last = std::move(endpoint_);
            closed_ = true;
        }
        cv_.notify_all();
        return {};  // the endpoint closes its socket when its last client lets go
    }

    void ClientRun() override {
        // A failing socket does not signal cv_, so the wait wakes every 100 ms to look at
        // Failed(); Close() ends it sooner through the notification.
        std::unique_lock lock(mu_);
        while (!closed_ && endpoint_ && !endpoint_->Failed()) cv_.wait_for(lock, std::chrono::milliseconds(100));
    }

    const Address& MyAddress() const override { return addrs_.my; }
    const Address& BroadcastAddress() const override { return addrs_.broadcast; }

    Result<std::size_t> Send(const Address& dest, const NPDU& npdu, std::span<const std::uint8_t> payload,
                             std::optional<SetBroadcastType> broadcast) override {
        auto ep = endpoint();
        if (!ep) return Fail(ErrorKind::Closed, "use of closed network connection");
        (void)npdu;
        BacFunc function = BvlcFunctionFor(dest);
        if (broadcast && broadcast->Set) function = broadcast->BacFunc;
        // The BVLC length field has 16 bits and counts its own 4 header bytes, so the largest
        // payload is 65531 bytes, and one of 20 is sent with length 24.
        if (payload.size() + 4 > 0xFFFF) return Fail(ErrorKind::Invalid, "datagram too long");
        enc::Encoder e;
        e.BVLC({enc::kBVLCTypeIP, function, static_cast<std::uint16_t>(payload.size() + 4), {}});
        e.writeBytes(payload);
        if (e.Error()) return Fail(*e.Error());
        return ep->Link().Send(e.Bytes(), &npdu, dest);
    }

    Result<PropertyData> ReadProperty(const Device& device, const PropertyData& data) override;
    Result<MultiplePropertyData> ReadMultiProperty(const Device& device, const MultiplePropertyData& data,
                                                   bool keepAccessErrors = false) override;
    Result<> WriteProperty(const Device& device, const PropertyData& data) override;
    Result<> WriteMultiProperty(const Device& device, const MultiplePropertyData& data) override;
    Result<std::vector<Device>> WhoIs(WhoIsOpts& opts) override;
    Result<> IAm(const Address& dest, const btypes::IAm& iam) override;
    std::vector<Address> WhatIsNetworkNumber() override;
    std::vector<Address> WhoIsRouterToNetwork() override;
    Result<Device> Objects(const Device& device) override;

private:
    // Gives a copy, null once closed; the caller keeps that copy for as long as it uses the
    // managers or the link.
    std::shared_ptr<detail::Endpoint> endpoint() {
        std::lock_guard lock(mu_);
        return endpoint_;
    }

    NPDU requestNpdu(const Address& dest, bool expectingReply) const {
        NPDU n;
        n.Version = 1;
        n.Destination = dest;
        n.Source = addrs_.my;
        n.ExpectingReply = expectingReply;
        n.HopCount = 255;
        return n;
    }

    // One confirmed request: id, encoding, tries. `decode` takes the APDU of
    // an answer and gives the try's failure or none.
    struct Procedure {
        Clock::duration idWait;
        std::string idText;
        bool sizeCheck = false;
        int tries = 1;
        bool wrapTimeout = false;
        // An Error PDU ends the call without another try; an Abort or Reject does so whatever this
        // says.
        bool errorEndsCall = false;
        bool wrapLast = false;
        bool plainLogSend = false;
        // Part of the key an answer is matched on, so it must be the service that encode writes.
        ServiceConfirmed service = 0;
    };
    Result<> confirmed(const Procedure& p, const Device& device,
                       const std::function<Result<>(enc::Encoder&, std::uint8_t id)>& encode,
                       const std::function<Result<>(std::span<const std::uint8_t>)>& decode);

    std::mutex mu_;                                 // guards endpoint_ and closed_
    std::condition_variable cv_;
    std::shared_ptr<detail::Endpoint> endpoint_;
    bool closed_ = false;
    const datalink::LinkAddresses addrs_;
    const Timings timings_;
};

// Failures before the loop (closed client, no free id, encoding, size) return at once. Within it a
// failed send, a timeout, an Error PDU or an undecodable answer uses up one try, and the last
// failure is returned when the tries run out. Decode may thus run more than once and must leave
// its output alone unless it succeeds.
Result<> client::confirmed(const Procedure& p, const Device& device,
                           const std::function<Result<>(enc::Encoder&, std::uint8_t)>& encode,
                           const std::function<Result<>(std::span<const std::uint8_t>)>& decode) {
    auto ep = endpoint();
    if (!ep) return Fail(ErrorKind::Closed, "use of closed network connection");
    auto& tsm = ep->Tsm();
    Device dev = device;
    dev.Addr.SetLength();
    // Bound to the device from the moment the id is taken: an answer from
    // another host carrying the same invoke id never reaches this request.
    auto id = tsm.ID(Clock::now() + p.idWait, tsm::Peer{dev.Addr.Mac, p.service});
    if (!id) return Fail(wrap(p.idText, id.error()));
    // Returns the id on every way out of the function. Declared after ep, it is destroyed first,
    // while the manager it refers to still exists.
    struct PutBack {
        tsm::TSM& t;
        int id;
        ~PutBack() { t.Put(id); }
    } putBack{tsm, *id};

    enc::Encoder e;
    e.Reserve(datalink::kReceiveBuffer);  // a request up to the largest APDU, without regrowing
    NPDU npdu = requestNpdu(dev.Addr, true);
    e.NPDU(npdu);
    if (auto r = encode(e, static_cast<std::uint8_t>(*id)); !r) return r;
    if (e.Error()) return Fail(*e.Error());
    const Octets& bytes = e.Bytes();
    // Counts the NPDU header with the APDU but not the 4 BVLC bytes that Send() adds: with MaxApdu
    // 480, 480 bytes pass and 481 are refused.
    if (p.sizeCheck && bytes.size() > dev.MaxApdu) {
        return Fail(ErrorKind::Invalid, "read multiple property is too large (max: " + std::to_string(dev.MaxApdu) +
                                            " given: " + std::to_string(bytes.size()) + ")");
    }

    platform::Error last;
    for (int attempt = 0; attempt < p.tries; ++attempt) {
        if (auto sent = Send(dev.Addr, npdu, bytes, std::nullopt); !sent) {
            if (p.plainLogSend) log::Plain(sent.error().message);
            last = sent.error();
            continue;
        }
        auto answer = tsm.Receive(*id, timings_.answer);
        if (!answer) {
            last = p.wrapTimeout ? wrap("unable to receive id " + std::to_string(*id) + ": ", answer.error())
                                 : answer.error();
            continue;
        }
        if (auto* err = std::get_if<platform::Error>(&*answer)) {
            last = *err;
            // Returned without a prefix, so callers can still test it with IsAbort() and
            // IsSizeAbort().
            if (p.errorEndsCall || IsAbort(last)) return Fail(last);
            continue;
        }
        const auto& apduBytes = std::get<Octets>(*answer);
        auto r = decode(apduBytes);
        if (r) return {};
        last = r.error();
    }
    if (p.wrapLast) return Fail(wrap("failed " + std::to_string(p.tries) + " tries: ", last));
    return Fail(last);
}

// The decoder stands after the header of an answer that decodes.
Result<> answerHeader(enc::Decoder& d) {
    // Callers need only the decoder's new position and whether the header decodes, so the parsed
    // fields are dropped.
    enc::APDU a;
    return d.APDU(a);
}

// Makes one try only, and an Error PDU is final, so a single lost datagram shows up as a failure
// after one answer wait.
Result<PropertyData> client::ReadProperty(const Device& device, const PropertyData& data) {
    PropertyData out;
    Procedure p{timings_.shortIdWait, "unable to get an transaction id: "};
    p.tries = 1;
    p.errorEndsCall = true;
    p.plainLogSend = true;
    p.service = enc::kReadProperty;
    auto r = confirmed(
        p, device, [&](enc::Encoder& e, std::uint8_t id) { return e.ReadProperty(id, data); },
        [&](std::span<const std::uint8_t> apdu) -> Result<> {
            enc::Decoder d(apdu);
            if (auto h = answerHeader(d); !h) return h;
            PropertyData got;
            if (auto b = d.ReadProperty(got); !b) return b;
            out = std::move(got);
            return {};
        });
    if (!r) return Fail(r.error());
    return out;
}

Result<MultiplePropertyData> client::ReadMultiProperty(const Device& device, const MultiplePropertyData& data,
                                                       bool keepAccessErrors) {
    if (auto c = device.CheckADPU(); !c) {
        // The invoke id is taken first, as every confirmed call does.
        auto ep = endpoint();
        if (!ep) return Fail(ErrorKind::Closed, "use of closed network connection");
        // Sends nothing: the id is taken without a peer and put back at once, so when no id comes
        // free the caller sees that failure rather than the one from CheckADPU().
        auto id = ep->Tsm().ID(Clock::now() + timings_.longIdWait);
        if (!id) return Fail(wrap("unable to get transaction id: ", id.error()));
        ep->Tsm().Put(*id);
        return Fail(c.error());
    }
    MultiplePropertyData out;
    Procedure p{timings_.longIdWait, "unable to get transaction id: "};
    p.sizeCheck = true;
    // An Error PDU does not end this call, since errorEndsCall stays false: the request is sent a
    // second time, and if that fails too the last error comes back with the "failed 2 tries"
    // prefix.
    p.tries = 2;
    p.wrapTimeout = true;
    p.wrapLast = true;
    p.service = enc::kReadPropertyMultiple;
    auto r = confirmed(
        p, device,
        [&](enc::Encoder& e, std::uint8_t id) -> Result<> {
            if (auto w = e.ReadMultipleProperty(id, data); !w) {
                return Fail(wrap("encoding read multiple property failed: ", w.error()));
            }
            return {};
        },
        [&](std::span<const std::uint8_t> apdu) -> Result<> {
            enc::Decoder d(apdu);
            if (auto h = answerHeader(d); !h) return h;
            MultiplePropertyData got;
            if (auto b = d.ReadMultiplePropertyAck(got, keepAccessErrors); !b) {
                log::Debug("WEIRD PACKET: %v: %v", {{"error", b.error().message},
                                                    {"packageData", ValueText(Octets(apdu.begin(), apdu.end()))}});
                return b;
            }
            out = std::move(got);
            return {};
        });
    if (!r) return Fail(r.error());
    return out;
}

Result<> client::WriteProperty(const Device& device, const PropertyData& data) {
    Procedure p{timings_.shortIdWait, "unable to get an transaction id: "};
    // When the answer is lost the same write is sent again, so the device may carry it out twice.
    p.tries = 2;
    p.errorEndsCall = true;
    p.service = enc::kWriteProperty;
    return confirmed(
        p, device, [&](enc::Encoder& e, std::uint8_t id) { return e.WriteProperty(id, data); },
        [](std::span<const std::uint8_t> apdu) {
            enc::Decoder d(apdu);
            return answerHeader(d);
        });
}

Result<> client::WriteMultiProperty(const Device& device, const MultiplePropertyData& data) {
    Procedure p{timings_.shortIdWait, "unable to get an transaction id: "};
    p.sizeCheck = true;
    p.tries = 2;
    p.wrapTimeout = true;
    p.wrapLast = true;
    p.service = enc::kWritePropertyMultiple;
    return confirmed(
        p, device, [&](enc::Encoder& e, std::uint8_t id) { return e.WriteMultiProperty(id, data); },
        [](std::span<const std::uint8_t> apdu) {
            enc::Decoder d(apdu);
            return answerHeader(d);
        });
}

Result<std::vector<Device>> client::WhoIs(WhoIsOpts& opts) {
    auto ep = endpoint();
    if (!ep) return Fail(ErrorKind::Closed, "use of closed network connection");
    Address dest = addrs_.broadcast;
    // Network 0xFFFF addresses all BACnet networks. This changes the caller's options too, so
    // NetworkNumber still holds that value after the call.
    if (opts.GlobalBroadcast) opts.NetworkNumber = 0xFFFF;
    dest.Net = opts.NetworkNumber;
    NPDU npdu = requestNpdu(dest, false);
    enc::Encoder e;
    e.NPDU(npdu);
    // Zero or less means no limit on that side, so the default options cover 0 to 4194304, and Low
    // 100 with High 0 covers 100 to 4194304.
    std::int32_t low = opts.Low > 0 ? opts.Low : 0;
    std::int32_t high = opts.High > 0 ? opts.High : 4194304;
    if (auto r = e.WhoIs(low, high); !r) return Fail(r.error());

    using Opt = utsm::Manager<detail::Unconfirmed>;
    Result<std::size_t> sent = 0;
    // Sent once the collection is registered, so no early I-Am is missed.
    auto values = ep->Utsm().Subscribe(
        low, high, {Opt::Timeout(timings_.collectOverall), Opt::LastReceivedTimeout(timings_.collectLast)},
        [&] { sent = Send(dest, npdu, e.Bytes(), std::nullopt); });
    if (!sent) return Fail(sent.error());

    std::vector<Device> devices;
    std::set<ObjectInstance> seen;
    for (const auto& v : values) {
        const auto* iam = std::get_if<btypes::IAm>(&v);
        // One device may answer more than once, and the manager's keys are plain numbers shared
        // with network answers. Other kinds are skipped and the first I-Am of each instance is
        // kept.
        if (!iam || !seen.insert(iam->ID.Instance).second) continue;
        Device d;
        d.ID = iam->ID;
        d.DeviceID = static_cast<int>(iam->ID.Instance);
        d.MaxApdu = iam->MaxApdu;
        d.Segmentation = iam->Segmentation;
        d.Vendor = iam->Vendor;
        d.Addr = iam->Addr;
        d.NetworkNumber = iam->Addr.Net;
        d.MacMSTP = iam->Addr.Adr.empty() ? 0 : iam->Addr.Adr[0];
        if (auto ep4 = iam->Addr.UDPAddr()) {
            d.Ip = std::to_string(ep4->ip[0]) + "." + std::to_string(ep4->ip[1]) + "." + std::to_string(ep4->ip[2]) +
                   "." + std::to_string(ep4->ip[3]);
            d.Port = ep4->port;
        }
        devices.push_back(std::move(d));
    }
    return devices;
}

Result<> client::IAm(const Address& dest, const btypes::IAm& iam) {
    NPDU npdu;
    npdu.Version = 1;
    npdu.Destination = dest;
    npdu.HopCount = 255;
    enc::Encoder e;
    e.NPDU(npdu);
    if (auto r = e.IAm(iam); !r) return r;
    auto sent = Send(dest, npdu, e.Bytes(), std::nullopt);
    if (!sent) return Fail(sent.error());
    return {};
}

// Shared by both network questions. Keys 1 to 65534 are the network numbers under which
// handleMsg() publishes answers, but an I-Am with a device instance in that range is published to
// the same manager, so callers must pick out the kind they want. A failed send is not reported:
// the result is then simply whatever was collected.
std::vector<detail::Unconfirmed> networkQuery(client& c, const std::shared_ptr<detail::Endpoint>& ep,
                                              const Address& broadcast, const Address& mine,
                                              ndpu::NetworkMessageType type, const Timings& t) {
    NPDU npdu;
    npdu.Version = 1;
    npdu.Destination = broadcast;
    npdu.Source = mine;
    npdu.IsNetworkLayerMessage = true;
    npdu.NetworkLayerMessageType = type;
    npdu.HopCount = 255;
    enc::Encoder e;
    e.NPDU(npdu);
    using Opt = utsm::Manager<detail::Unconfirmed>;
    auto values = ep->Utsm().Subscribe(
        1, 65534, {Opt::Timeout(t.collectOverall), Opt::LastReceivedTimeout(t.collectLast)},
        [&] { (void)c.Send(broadcast, npdu, e.Bytes(), SetBroadcastType{true, enc::kBroadcastNPDU}); });
    return values;
}

std::vector<Address> client::WhatIsNetworkNumber() {
    auto ep = endpoint();
    if (!ep) return {};
    std::vector<Address> out;
    for (const auto& v : networkQuery(*this, ep, addrs_.broadcast, addrs_.my, ndpu::WhatIsNetworkNumber, timings_)) {
        // The address returned is the Source of the message, not something read from its content,
        // and repeats are kept.
        if (const auto* n = std::get_if<NPDU>(&v); n && n->Source) out.push_back(*n->Source);
    }
    return out;
}

std::vector<Address> client::WhoIsRouterToNetwork() {
    auto ep = endpoint();
    if (!ep) return {};
    std::vector<Address> out;
    for (const auto& v : networkQuery(*this, ep, addrs_.broadcast, addrs_.my, ndpu::WhoIsRouterToNetwork, timings_)) {
        if (const auto* list = std::get_if<std::vector<Address>>(&v)) out.insert(out.end(), list->begin(), list->end());
    }
    return out;
}

// Works in two stages: first the object list is read in ranges sized to the device, then names and
// descriptions in groups of up to five. Any failed read ends the call, and the objects gathered so
// far are not returned.
Result<Device> client::Objects(const Device& device) {
    Device dev = device;
    dev.Objects.clear();
    auto stage1 = [&]() -> Result<> {
        PropertyData lenReq;
        lenReq.Object.ID = dev.ID;
        lenReq.Object.Properties.push_back(Property{76, 0, {}, 0, {}});
        auto lenAns = ReadProperty(dev, lenReq);
        auto lenFail = [](const std::string& m, ErrorKind k = ErrorKind::Protocol) {
            return Fail(k, "unable to get list length: " + m);
        };
        if (!lenAns) return lenFail("reading property failed: " + lenAns.error().message, lenAns.error().kind);
        if (lenAns->Object.Properties.empty()) return lenFail("no data was returned");
        const auto* n = lenAns->Object.Properties[0].Data.As<std::uint32_t>();
        if (!n) return lenFail("unable to get object length");
        // Allows 20 bytes of the device's maximum APDU for each list element: MaxApdu 1476 gives
        // ranges of 73, and 480 gives 24.
        std::uint32_t s = dev.MaxApdu / 20;
        // A device record without a maximum APDU length reads one element at a time.
        if (s == 0) s = 1;
        auto range = [&](std::uint32_t a, std::uint32_t b) -> Result<> {
            MultiplePropertyData req;
            Object obj;
            obj.ID = dev.ID;
            for (std::uint32_t k = a; k <= b; ++k) obj.Properties.push_back(Property{76, k, {}, 0, {}});
            req.Objects.push_back(std::move(obj));
            auto fail = [&](const std::string& m) {
                return Fail(ErrorKind::Protocol, "unable to retrieve objects between " + std::to_string(a) + " and " +
                                                     std::to_string(b) + ": " + m);
            };
            auto ans = ReadMultiProperty(dev, req);
            if (!ans) return fail("unable to read multiple properties: " + ans.error().message);
            if (ans->Objects.empty()) return fail("no data was returned");
            for (const auto& p : ans->Objects[0].Properties) {
                const auto* id = p.Data.As<ObjectID>();
                if (!id) return fail("expected type Object ID, got " + TypeName(p.Data));
                // Keyed by type and instance, so a repeated identifier leaves one entry. Name and
                // description stay empty until the second stage.
                dev.Objects[id->Type][id->Instance] = Object{"", "", *id, {}};
            }
            return {};
        };
        std::uint32_t i = 0;
        // Full ranges first: with 50 objects and s at 24 these are 1 to 24 and 25 to 48, and the
        // rest, 49 to 50, is read below. With 48 objects there is no rest, and with 0 neither part
        // reads anything.
        for (; i < *n / s; ++i) {
            if (auto r = range(s * i + 1, s * (i + 1)); !r) return r;
        }
        if (s * i + 1 <= *n) {
            if (auto r = range(s * i + 1, *n); !r) return r;
        }
        return {};
    };
    if (auto r = stage1(); !r) return Fail(wrap("unable to get object list: ", r.error()));

    auto all = dev.ObjectSlice();
    for (std::size_t start = 0; start < all.size(); start += 5) {
        MultiplePropertyData req;
        for (std::size_t k = start; k < std::min(all.size(), start + 5); ++k) {
            // Objects with a type above 128 stay in the result but without name or description.
            if (all[k].ID.Type > 128) continue;
            // The order matters: the answer is read by position, name first and description
            // second.
            req.Objects.push_back(Object{"", "", all[k].ID, {Property{77, kArrayAll, {}, 0, {}}, Property{28, kArrayAll, {}, 0, {}}}});
        }
        auto fail = [](const std::string& m) {
            return Fail(ErrorKind::Protocol, "unable to get object's information: " + m);
        };
        auto ans = ReadMultiProperty(dev, req);
        if (!ans) return fail("unable to read multiple property :" + ans.error().message);
        // Results are matched to the requested objects by position, not by identifier; the smaller
        // count bounds the loop when the answer is shorter.
        for (std::size_t k = 0; k < std::min(ans->Objects.size(), req.Objects.size()); ++k) {
            const auto& props = ans->Objects[k].Properties;
            const std::string* name = props.size() > 0 ? props[0].Data.As<std::string>() : nullptr;
            const std::string* desc = props.size() > 1 ? props[1].Data.As<std::string>() : nullptr;
            if (!name || !desc) {
                return fail("expecting string got " + (props.size() > 1 ? TypeName(props[name ? 1 : 0].Data) : "<nil>"));
            }
            auto& entry = dev.Objects[req.Objects[k].ID.Type][req.Objects[k].ID.Instance];
            entry.Name = *name;
            entry.Description = *desc;
        }
    }
    return dev;
}

}  // namespace

std::shared_ptr<Client> detail::NewClientOn(std::shared_ptr<Endpoint> endpoint, datalink::LinkAddresses addrs,
                                            Timings timings) {
    return std::make_shared<client>(std::move(endpoint), std::move(addrs), timings);
}

// The interface name wins over address and prefix. The endpoint is opened on the port that
// ResolveLink() reports, and when another client already has a live one there, it is shared and
// iface is not used for a new bind.
Result<std::shared_ptr<Client>> NewClient(const ClientOpts& opts) {
    std::string iface = !opts.InterfaceName.empty() ? opts.InterfaceName
                                                    : opts.Ip + "/" + std::to_string(opts.PrefixLength);
    auto addrs = datalink::ResolveLink(iface, opts.Port);
    if (!addrs) return Fail(addrs.error());
    auto ep = detail::Endpoint::Open(iface, addrs->port, kReceiveBuffer);
    if (!ep) return Fail(ep.error());
    return std::shared_ptr<Client>(std::make_shared<client>(std::move(*ep), std::move(*addrs), opts.timings));
}

}  // namespace ranvex::internal::bacnet
