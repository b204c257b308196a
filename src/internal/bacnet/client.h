#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/bacnet/btypes/btypes.h"
#include "platform/error/error.h"

// The requesting side of BACnet/IP: confirmed requests matched to their
// answers by peer and invoke id, and discovery requests whose unconfirmed
// answers are collected for a while.
//
// All clients on one local UDP port share one socket, its receive thread and
// its transaction managers: a second socket bound to the same port would never
// see the answers meant for the first (the system hands each unicast datagram
// to one socket only).
namespace ranvex::internal::bacnet {

// The waits of the client; the defaults are the protocol's, tests scale them.
struct Timings {
    std::chrono::steady_clock::duration answer = std::chrono::seconds(5);
    std::chrono::steady_clock::duration shortIdWait = std::chrono::seconds(1);
    std::chrono::steady_clock::duration longIdWait = std::chrono::seconds(10);
    std::chrono::steady_clock::duration collectLast = std::chrono::seconds(2);
    std::chrono::steady_clock::duration collectOverall = std::chrono::seconds(10);
};

struct ClientOpts {
    std::string InterfaceName;   // when set, the link is built on this interface
    std::string Ip;              // else this address ...
    int Port = 0;                // 0: 47808
    int PrefixLength = 0;        // ... with this prefix length
    std::uint16_t MaxPdu = 0;    // receive buffer; 0: 1476, never below a whole datagram
    Timings timings;
};

struct SetBroadcastType {
    bool Set = false;
    btypes::BacFunc BacFunc = 0;
};

struct WhoIsOpts {
    int Low = 0;
    int High = 0;
    bool GlobalBroadcast = false;
    std::uint16_t NetworkNumber = 0;
};

class Client {
public:
    virtual ~Client() = default;

    virtual Result<> ClientClose() = 0;
    // Blocks until the client is closed or its socket fails.
    virtual void ClientRun() = 0;
    virtual Result<> Close() = 0;
    virtual Result<> IAm(const btypes::Address& dest, const btypes::IAm& iam) = 0;
    virtual Result<btypes::Device> Objects(const btypes::Device& device) = 0;
    // With keepAccessErrors, a property the device cannot read carries its
    // access error and the others their values; otherwise it fails the read.
    virtual Result<btypes::MultiplePropertyData> ReadMultiProperty(const btypes::Device& device,
                                                                   const btypes::MultiplePropertyData& data,
                                                                   bool keepAccessErrors = false) = 0;
    virtual Result<btypes::PropertyData> ReadProperty(const btypes::Device& device,
                                                      const btypes::PropertyData& data) = 0;
    virtual std::vector<btypes::Address> WhatIsNetworkNumber() = 0;
    virtual Result<std::vector<btypes::Device>> WhoIs(WhoIsOpts& opts) = 0;
    virtual std::vector<btypes::Address> WhoIsRouterToNetwork() = 0;
    virtual Result<> WriteMultiProperty(const btypes::Device& device, const btypes::MultiplePropertyData& data) = 0;
    virtual Result<> WriteProperty(const btypes::Device& device, const btypes::PropertyData& data) = 0;

    // Frames the encoded NPDU and APDU in a BVLC header and sends it.
    virtual Result<std::size_t> Send(const btypes::Address& dest, const btypes::NPDU& npdu,
                                     std::span<const std::uint8_t> payload,
                                     std::optional<SetBroadcastType> broadcast = std::nullopt) = 0;
    virtual const btypes::Address& MyAddress() const = 0;
    virtual const btypes::Address& BroadcastAddress() const = 0;
};

Result<std::shared_ptr<Client>> NewClient(const ClientOpts& opts);

// The failure an Abort ("Aborted: segmentation not supported (reason 4)") or a
// Reject ("Rejected: ...") of a request stands for; it ends the request at once.
platform::Error AbortError(bool reject, std::uint8_t reason);
bool IsAbort(const platform::Error& e);
// An Abort or Reject because the answer does not fit one APDU: buffer
// overflow, segmentation not supported, APDU too long.
bool IsSizeAbort(const platform::Error& e);

// The BVLC function a datagram to `dest` is sent with.
btypes::BacFunc BvlcFunctionFor(const btypes::Address& dest);

}  // namespace ranvex::internal::bacnet
