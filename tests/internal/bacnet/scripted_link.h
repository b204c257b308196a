// A data link whose datagrams the test scripts: every request sent is handed
// to a responder that may answer with raw datagrams from any address. A send
// returns once the receiving side has handled every answer it brought, so the
// client finds them waiting: only a request meant to time out ever waits out
// its time-out, however loaded the machine.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "internal/bacnet/client.h"
#include "internal/bacnet/client_internal.h"
#include "internal/bacnet/datalink/datalink.h"
#include "internal/bacnet/encoding/encoding.h"

namespace ranvex::testing::bacnet {

using namespace std::chrono_literals;
using namespace ranvex::internal::bacnet;
using namespace ranvex::internal::bacnet::btypes;
namespace enc = ranvex::internal::bacnet::encoding;
using Clock = std::chrono::steady_clock;

inline const Octets kDeviceMac{10, 0, 0, 2, 0xBA, 0xC1};
inline const Octets kOtherMac{10, 0, 0, 3, 0xBA, 0xC1};

inline Address addressOf(const Octets& mac) {
    Address a;
    a.Mac = mac;
    a.MacLen = 6;
    return a;
}

struct Sent {
    Address dest;
    Octets bytes;
};

class ScriptedLink : public datalink::DataLink {
public:
    using Responder = std::function<void(ScriptedLink&, const Sent&)>;

    Result<> Close() override {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
        return {};
    }
    const Address& GetBroadcastAddress() const override { return broadcast_; }
    const Address& GetMyAddress() const override { return mine_; }
    std::uint16_t LocalPort() const override { return 47809; }

    Result<datalink::Received> Receive(std::span<std::uint8_t> buffer) override {
        std::unique_lock lock(mu_);
        handling_ = false;  // the datagram taken before has been handled
        cv_.notify_all();
        cv_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
        if (closed_) return ranvex::Fail(ranvex::ErrorKind::Closed, "use of closed network connection");
        auto [from, bytes] = std::move(inbox_.front());
        inbox_.pop_front();
        handling_ = true;
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        return datalink::Received{from, bytes.size()};
    }

    Result<std::size_t> Send(std::span<const std::uint8_t> data, const NPDU*, const Address& dest) override {
        Sent s{dest, Octets(data.begin(), data.end())};
        Responder r;
        {
            std::lock_guard lock(mu_);
            sent_.push_back(s);
            r = responder_;
        }
        if (r) r(*this, s);
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || (inbox_.empty() && !handling_); });
        return data.size();
    }

    // A datagram arriving from `from`.
    void Deliver(const Octets& from, Octets bytes) {
        std::lock_guard lock(mu_);
        inbox_.emplace_back(addressOf(from), std::move(bytes));
        cv_.notify_all();
    }
    void SetResponder(Responder r) {
        std::lock_guard lock(mu_);
        responder_ = std::move(r);
    }
    std::vector<Sent> SentSoFar() {
        std::lock_guard lock(mu_);
        return sent_;
    }

private:
    std::mutex mu_;  // guards the fields up to closed_
    std::condition_variable cv_;
    std::deque<std::pair<Address, Octets>> inbox_;
    std::vector<Sent> sent_;
    Responder responder_;
    bool handling_ = false;  // the receiving side has a datagram it has not handled yet
    bool closed_ = false;
    Address mine_ = addressOf({10, 0, 0, 1, 0xBA, 0xC1});
    Address broadcast_ = addressOf({10, 0, 0, 255, 0xBA, 0xC0});
};

inline Octets datagram(BacFunc function, const Octets& npduAndApdu) {
    Octets out{0x81, function, static_cast<std::uint8_t>((npduAndApdu.size() + 4) >> 8),
               static_cast<std::uint8_t>(npduAndApdu.size() + 4)};
    out.insert(out.end(), npduAndApdu.begin(), npduAndApdu.end());
    return out;
}
inline Octets answer(const Octets& apdu) {
    Octets body{0x01, 0x00};
    body.insert(body.end(), apdu.begin(), apdu.end());
    return datagram(enc::kUnicastNPDU, body);
}
// The invoke id of a confirmed request (BVLC 4, NPDU 2 without specifiers).
inline std::uint8_t invokeIdOf(const Sent& s) { return s.bytes.at(8); }

struct Fixture {
    std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
    std::shared_ptr<detail::Endpoint> endpoint;
    std::shared_ptr<Client> client;
    Device device;

    Fixture() {
        // Short waits: the scripted answers never make a request wait for them.
        Timings t;
        t.answer = 200ms;
        t.shortIdWait = 200ms;
        t.longIdWait = 300ms;
        t.collectLast = 500ms;
        t.collectOverall = 1s;
        // The endpoint owns the link; the fixture keeps a view of it.
        auto owned = std::unique_ptr<datalink::DataLink>(new ForwardingLink(link));
        endpoint = std::make_shared<detail::Endpoint>(std::move(owned), 65536);
        client = detail::NewClientOn(endpoint, {link->GetMyAddress(), link->GetBroadcastAddress(), 47809}, t);
        device.ID = {8, 1234};
        device.Addr = addressOf(kDeviceMac);
        device.Addr.Adr = {0};
        device.MaxApdu = 1476;
    }
    ~Fixture() {
        client->Close();
        client.reset();
        endpoint.reset();
    }

    struct ForwardingLink : datalink::DataLink {
        explicit ForwardingLink(std::shared_ptr<ScriptedLink> l) : l(std::move(l)) {}
        std::shared_ptr<ScriptedLink> l;
        Result<> Close() override { return l->Close(); }
        const Address& GetBroadcastAddress() const override { return l->GetBroadcastAddress(); }
        const Address& GetMyAddress() const override { return l->GetMyAddress(); }
        std::uint16_t LocalPort() const override { return l->LocalPort(); }
        Result<datalink::Received> Receive(std::span<std::uint8_t> b) override { return l->Receive(b); }
        Result<std::size_t> Send(std::span<const std::uint8_t> d, const NPDU* n, const Address& a) override {
            return l->Send(d, n, a);
        }
    };
};

}  // namespace ranvex::testing::bacnet
