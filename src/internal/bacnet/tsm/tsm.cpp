/*
 * Lends out invoke ids and passes answers between threads through one Handover per open
 * transaction. ID takes a token and an id and registers a record; Send or Offer queues an answer
 * there, Receive takes it, and Put closes the Handover and gives id and token back. Each id
 * obtained from ID needs one Put, or its slot stays occupied. Locks nest in one direction: Put
 * takes a Handover's mu or freeMu_ while holding mutex_, and no method takes mutex_ while holding
 * either.
 */
#include "internal/bacnet/tsm/tsm.h"

#include <charconv>
#include <string>

namespace ranvex::internal::bacnet::tsm {

namespace {
std::string shortest(double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// 5s, 1.5s, 200ms, 3µs.
std::string durationText(Clock::duration d) {
    // The unit is the largest one that gives at least 1: 1500 ms is 1.5e9 ns and prints as "1.5s",
    // 200 ms is 2e8 ns and prints as "200ms".
    auto ns = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    if (ns >= 1e9) return shortest(ns / 1e9) + "s";
    if (ns >= 1e6) return shortest(ns / 1e6) + "ms";
    if (ns >= 1e3) return shortest(ns / 1e3) + "\u00b5s";
    return shortest(ns) + "ns";
}

std::string idText(const char* before, int id, const char* after) {
    return std::string(before) + std::to_string(id) + after;
}
}  // namespace

TSM::TSM() : freeTokens_(kMaxTransactions) {
    for (int id = 1; id <= kMaxInvokeId; ++id) freeIds_.push_back(id);
}

Result<int> TSM::ID(Clock::time_point deadline, std::optional<Peer> peer) {
    int id = 0;
    {
        std::unique_lock lock(freeMu_);
        // The token limits open transactions to 20 although 254 ids exist. Both waits share one
        // deadline, so together they never extend it.
        if (!freeCv_.wait_until(lock, deadline, [this] { return freeTokens_ > 0; })) {
            return Fail(ErrorKind::Busy, "no free space: {}");
        }
        --freeTokens_;
        if (!freeCv_.wait_until(lock, deadline, [this] { return !freeIds_.empty(); })) {
            // The token goes back before failing, and another waiter is woken for it; otherwise
            // each failure here would lower the limit for good.
            ++freeTokens_;
            freeCv_.notify_one();
            return Fail(ErrorKind::Busy, "unable to get a free id: {}");
        }
        // Taken from the front while Put appends at the back: with at most 20 ids out, a returned
        // id queues behind at least 234 others, which keeps a late answer from soon meeting a new
        // request with the same id.
        id = freeIds_.front();
        freeIds_.pop_front();
    }
    std::lock_guard lock(mutex_);
    std::unique_ptr<Transaction> t;
    if (!pool_.empty()) {
        t = std::move(pool_.back());
        pool_.pop_back();
    } else {
        t = std::make_unique<Transaction>();
    }
    t->state = 0;
    t->requestTimer = 0;
    t->peer = std::move(peer);
    // A reused record needs a new Handover: the old one stays closed, and threads that were
    // waiting on it may still hold it.
    t->data = std::make_shared<Handover>();
    states_[id] = std::move(t);
    return id;
}

// Returns shared ownership, so a caller can go on waiting on the Handover after Put has erased the
// transaction. The peer is copied under the same lock.
std::shared_ptr<TSM::Handover> TSM::lookup(int id, std::optional<Peer>* peer) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(id);
    if (it == states_.end()) return nullptr;
    if (peer) *peer = it->second->peer;
    return it->second->data;
}

Result<> TSM::Send(int id, Reply reply) {
    auto h = lookup(id);
    if (!h) return Fail(ErrorKind::NotFound, idText("id ", id, " is not receiving"));
    auto offer = std::make_shared<Pending>(Pending{std::move(reply)});
    std::unique_lock lock(h->mu);
    if (h->closed) return Fail(ErrorKind::Closed, idText("id ", id, " is not receiving"));
    h->offers.push_back(offer);
    h->cv.notify_all();
    // There is no time limit here: the wait ends when Receive takes this very offer or Put closes
    // the transaction. The shared Pending lets the sender read taken after the offer has left the
    // queue.
    h->cv.wait(lock, [&] { return offer->taken || h->closed; });
    if (offer->taken) return {};
    return Fail(ErrorKind::Closed, idText("id ", id, " is not receiving"));
}

Result<std::shared_ptr<TSM::Handover>> TSM::matching(int id, const Peer& from) {
    std::optional<Peer> want;
    auto h = lookup(id, &want);
    if (!h) return Fail(ErrorKind::NotFound, idText("id ", id, " is not receiving"));
    if (want) {
        bool sameHost = want->mac == from.mac;
        // A service missing on either side matches by host alone; two present services must be
        // equal.
        bool sameService = !want->service || !from.service || *want->service == *from.service;
        if (!sameHost || !sameService) {
            return Fail(ErrorKind::Protocol, idText("id ", id, " does not expect this answer"));
        }
    }
    return h;
}

Result<> TSM::Send(int id, const Peer& from, Reply reply) {
    if (auto h = matching(id, from); !h) return Fail(h.error());
    return Send(id, std::move(reply));
}

Result<> TSM::Offer(int id, const Peer& from, Reply reply) {
    auto h = matching(id, from);
    if (!h) return Fail(h.error());
    auto& ho = **h;
    std::lock_guard lock(ho.mu);
    if (ho.closed) return Fail(ErrorKind::Closed, idText("id ", id, " is not receiving"));
    std::size_t queued = 0;
    for (const auto& o : ho.offers) queued += o->taken ? 0 : 1;
    // Offers of blocked Send calls count too. With four untaken, a fifth is refused as Busy
    // instead of waiting.
    if (queued >= kMaxQueued) return Fail(ErrorKind::Busy, idText("id ", id, " is not receiving"));
    ho.offers.push_back(std::make_shared<Pending>(Pending{std::move(reply)}));
    ho.cv.notify_all();
    return {};
}

Result<Reply> TSM::Receive(int id, Clock::duration timeout) {
    auto h = lookup(id);
    if (!h) return Fail(ErrorKind::NotFound, idText("id ", id, " is not sending"));
    std::unique_lock lock(h->mu);
    // Put also ends this wait, and with its queue emptied that gives the same Timeout failure as
    // an elapsed time-out. An answer queued before the call is returned at once, even with a zero
    // time-out.
    if (!h->cv.wait_for(lock, timeout, [&] { return !h->offers.empty() || h->closed; }) || h->offers.empty()) {
        return Fail(ErrorKind::Timeout, "receive timed out (" + durationText(timeout) + ")");
    }
    auto offer = std::move(h->offers.front());
    h->offers.pop_front();
    offer->taken = true;
    // The cv is shared by senders and receivers, so all are woken and the sender of this offer is
    // sure to be among them.
    h->cv.notify_all();
    return std::move(offer->reply);
}

Result<> TSM::Put(int id) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(id);
    if (it == states_.end()) {
        return Fail(ErrorKind::NotFound, idText("id ", id, " does not exist in the transactions"));
    }
    {
        auto& h = *it->second->data;
        std::lock_guard hl(h.mu);
        // Closing under h.mu makes blocked Send and Receive calls wake and fail; a thread that
        // looked the Handover up earlier finds closed set.
        h.closed = true;
        h.offers.clear();
        h.cv.notify_all();
    }
    it->second->data.reset();
    pool_.push_back(std::move(it->second));
    states_.erase(it);
    {
        // Id and token return together, after the old entry has left states_, so the next owner of
        // the id cannot collide with it.
        std::lock_guard fl(freeMu_);
        freeIds_.push_back(id);
        ++freeTokens_;
    }
    freeCv_.notify_all();
    return {};
}

}  // namespace ranvex::internal::bacnet::tsm
