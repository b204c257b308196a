#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "internal/bacnet/btypes/btypes.h"
#include "internal/bacnet/client.h"
#include "internal/bacnet/datalink/datalink.h"
#include "internal/bacnet/tsm/tsm.h"
#include "internal/bacnet/utsm/manager.h"

namespace ranvex::internal::bacnet::detail {

// What the discovery collections receive: an I-Am, a Network-Number-Is, or
// the networks of an I-Am-Router-To-Network.
using Unconfirmed = std::variant<btypes::IAm, btypes::NPDU, std::vector<btypes::Address>>;

// The socket of one local UDP port with its receive thread and the managers
// that match answers to the requests of every client on that port.
class Endpoint {
public:
    Endpoint(std::unique_ptr<datalink::DataLink> link, std::size_t bufferSize);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    // The open endpoint of the port, or a new one bound on `iface`.
    static Result<std::shared_ptr<Endpoint>> Open(const std::string& iface, std::uint16_t port,
                                                  std::size_t bufferSize);

    datalink::DataLink& Link() { return *link_; }
    tsm::TSM& Tsm() { return tsm_; }
    utsm::Manager<Unconfirmed>& Utsm() { return utsm_; }
    // The socket failed or was closed; nothing more is received.
    bool Failed() const { return failed_.load(); }

    // Dispatch of one received datagram (public for the tests that feed it).
    void handleMsg(const btypes::Address& from, std::span<const std::uint8_t> data);

private:
    void receiveLoop();

    std::unique_ptr<datalink::DataLink> link_;
    std::size_t bufferSize_;
    tsm::TSM tsm_;
    utsm::Manager<Unconfirmed> utsm_;
    std::atomic<bool> failed_{false};
    std::thread receiver_;  // last: it starts once everything above exists
};

// A client on a given endpoint (the tests hand in one over a fake link).
std::shared_ptr<Client> NewClientOn(std::shared_ptr<Endpoint> endpoint, datalink::LinkAddresses addrs,
                                    Timings timings);

}  // namespace ranvex::internal::bacnet::detail
