#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "internal/bacnet/btypes/btypes.h"
#include "platform/error/error.h"

// Invoke ids for confirmed requests: at most 20 open at once, ids 1..254
// handed out in FIFO order, and a rendezvous that passes each answer from the
// thread that received it to the thread that waits for it.
namespace ranvex::internal::bacnet::tsm {

using Clock = std::chrono::steady_clock;

// What an answer carries to its requester: the APDU octets, or the failure an
// Error PDU stands for.
using Reply = std::variant<btypes::Octets, platform::Error>;

// Who may answer an open transaction. An answer from another host, or for
// another service, is refused: invoke ids are small and easy to guess.
struct Peer {
    btypes::Octets mac;                      // six-octet BACnet/IP address the request went to
    std::optional<btypes::ServiceConfirmed> service;
    bool operator==(const Peer&) const = default;
};

class TSM {
public:
    static constexpr int kMaxTransactions = 20;
    static constexpr int kMaxInvokeId = 254;
    static constexpr std::size_t kMaxQueued = 4;

    TSM();
    TSM(const TSM&) = delete;
    TSM& operator=(const TSM&) = delete;

    // Waits for a free transaction and id until the deadline. With a peer, the
    // transaction is bound to it from the start: only answers from that peer
    // (and for its service) reach it. Without one, any answer does.
    Result<int> ID(Clock::time_point deadline, std::optional<Peer> peer = std::nullopt);

    // Hands an answer to the waiting Receive of the id; returns once it was
    // taken, or fails when the transaction ends first.
    Result<> Send(int id, Reply reply);
    // As Send, for an answer that came from `from`; a mismatch with the bound
    // peer is refused at once.
    Result<> Send(int id, const Peer& from, Reply reply);
    // As Send from `from`, without waiting: the answer is queued for the next
    // Receive of the id (at most kMaxQueued are kept) and dropped at Put. The
    // receive thread of a client uses it, so a stray answer never holds it up.
    Result<> Offer(int id, const Peer& from, Reply reply);
    Result<Reply> Receive(int id, Clock::duration timeout);
    Result<> Put(int id);

private:
    struct Pending {
        Reply reply;
        bool taken = false;
    };
    // The hand-over point of one open transaction.
    struct Handover {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::shared_ptr<Pending>> offers;  // guarded by mu
        bool closed = false;                         // guarded by mu
    };
    struct Transaction {
        int id = 0;
        int state = 0;
        int requestTimer = 0;
        std::shared_ptr<Handover> data;
        std::optional<Peer> peer;
    };

    std::shared_ptr<Handover> lookup(int id, std::optional<Peer>* peer = nullptr);
    Result<std::shared_ptr<Handover>> matching(int id, const Peer& from);

    std::mutex mutex_;                                    // guards states_ and pool_
    std::map<int, std::unique_ptr<Transaction>> states_;
    std::vector<std::unique_ptr<Transaction>> pool_;  // reused records

    // Free ids and tokens; ID waits on them without holding mutex_.
    std::mutex freeMu_;
    std::condition_variable freeCv_;
    std::deque<int> freeIds_;  // guarded by freeMu_
    int freeTokens_;           // guarded by freeMu_
};

}  // namespace ranvex::internal::bacnet::tsm
