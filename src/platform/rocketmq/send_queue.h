#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/error/error.h"
#include "platform/rocketmq/producer.h"

namespace ranvex::platform::rocketmq {

// Messages waiting for a producer, and the sends it has under way. One send of an order key
// is under way at a time, each once the one before has its outcome (retries included): it
// carries the key's first waiting message or, when several wait, the first of them as one
// batch (up to Options::maxBatchMessages and maxBatchBytes, of one topic), which the broker
// stores or refuses whole. A message pushed to go alone, or larger than a batch may be, is
// sent by itself, as soon as its key has nothing in flight and the bytes in flight leave it
// room, like any other. So a key's messages reach the broker in the order pushed, also
// through failures and retries, and a key keeps up with a far broker: what it made during
// one round trip goes in the next. The sends of different keys go side by side, up to a
// bound of sends in flight (count and bytes; one send may always go), so a slow answer
// holds back only its own key; while sends fail, the count bound shrinks
// (Options::inFlightWhileFailing).
// What waits is bounded in count and bytes over all keys: a push past the bound drops a
// waiting message, counted and logged at error level, at most once per period: the oldest
// after the next of the key with the most bytes waiting among those with more than the one
// that goes next (of equal ones, the key whose oldest after its next is oldest), so that a key
// making more than the broker takes loses its own surplus and every key keeps sending; when
// each key has only its next waiting, the oldest of all. The keys with a surplus are kept
// ordered by their waiting bytes, so a push, a send or a drop costs the logarithm of their
// number. One thread starts the sends and runs their callbacks; a push only takes the lock.
class SendQueue {
public:
    struct Options {
        std::size_t maxMessages = 10000;
        std::size_t maxBytes = 16u << 20;
        std::size_t maxInFlight = 2048;
        std::size_t maxInFlightBytes = 8u << 20;
        // Each failed send halves the count bound, down to this; each answered one raises it
        // by one, back to maxInFlight. A broker that is down is then probed by a few sends at
        // a time, not timed out by thousands, each of which would be a failure to log.
        std::size_t inFlightWhileFailing = 8;
        std::chrono::milliseconds dropLogPeriod{5000};
        // The most messages, and bytes (as counted for the bounds above), of one batch.
        std::size_t maxBatchMessages = 64;
        std::size_t maxBatchBytes = 1u << 20;
    };
    // The outcome of one send: on success one result per message, in the order sent.
    using BatchCallback = std::function<void(const Result<std::vector<SendResult>>&)>;
    // Starts one send of msgs (one message, or several of one key and topic as one batch)
    // and runs done once with its outcome, on any thread, also before it returns. The
    // messages stay valid until done has run.
    using SendFn = std::function<void(const std::vector<const Message*>& msgs, BatchCallback done)>;

    SendQueue(Options options, SendFn send);
    ~SendQueue();  // Close and Join
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    Result<void> Start();
    // Takes a short lock and returns; never waits for a send. False once closed. alone: the
    // message is never batched with others.
    bool Push(Message msg, std::string_view orderKey, SendCallback done, bool alone = false);
    // Refuses later pushes and drops what waits (counted, logged); sends under way finish.
    void Close();
    // Refuses later pushes and starts no more sends, but keeps what waits; the sends under
    // way end as always, but one that ends with a Closed error (cut short by the producer's
    // shutdown, or refused before it was written) is put back in its place without a
    // callback. Take hands them out.
    void CloseKeeping();
    // Waits until nothing waits and no send is under way, or until the deadline; true when
    // idle. Pushes meanwhile are taken as always.
    bool WaitIdle(std::chrono::steady_clock::time_point deadline);
    // Waits until no send is under way (their outcomes taken) and no key is held, or until
    // the deadline; true when so. After CloseKeeping or HandOver no send starts any more.
    bool WaitSendsEnded(std::chrono::steady_clock::time_point deadline);
    // WaitIdle and WaitSendsEnded, those under way and later ones, return by this at the latest.
    void EndWaitsBy(std::chrono::steady_clock::time_point deadline);

    // A held key sends nothing, as if a send of it were under way, until each Hold has its
    // Release: another queue still has a send of that key under way.
    void Hold(const std::string& key);
    void Release(const std::string& key);

    // A hand-over to the queue that takes over: refuses later pushes and starts no more sends,
    // as CloseKeeping does, and in one step with that calls hold for every key with a send
    // under way or held here, and takes what waits (returned in the order pushed). From then
    // on keyEnded runs, without the lock, once for each of those keys when it has nothing under
    // way and no hold here any more (after the callbacks of its last send).
    using KeyFn = std::function<void(const std::string& key)>;
    std::vector<QueuedMessage> HandOver(const KeyFn& hold, KeyFn keyEnded);
    // Waits for the sender thread to end; after a close, once the sends under way are done.
    void Join();
    // After CloseKeeping (or HandOver) and Join: what was kept, in the order pushed. Handed-over
    // keys that are left with nothing get their keyEnded.
    std::vector<QueuedMessage> Take();

    std::uint64_t Dropped() const;

private:
    struct Item {
        Message msg;
        std::string key;
        SendCallback done;
        std::uint64_t seq = 0;  // push order over all keys
        std::size_t bytes = 0;
        bool alone = false;  // never batched
    };
    struct KeyState {
        std::deque<std::uint64_t> waiting;  // seqs, oldest first
        std::size_t waitingBytes = 0;
        bool busy = false;                  // a send of this key is in flight
        bool ready = false;                 // listed in ready_
        int holds = 0;                      // Holds without their Release
        bool handedOver = false;            // keyEnded is due when it has nothing under way
    };
    // A key's place among those with more than their next waiting: its waiting bytes and the
    // seq of its oldest after the next.
    struct Weight {
        std::size_t bytes;
        std::uint64_t surplus;
    };
    // Heaviest first; of equal bytes, the oldest surplus first.
    struct Heavier {
        bool operator()(const Weight& a, const Weight& b) const {
            return a.bytes != b.bytes ? a.bytes > b.bytes : a.surplus < b.surplus;
        }
    };
    // One send under way: the messages of one key, in order.
    struct Send {
        std::vector<Item> items;
        std::size_t bytes = 0;
    };
    struct Ended {
        std::uint64_t id;  // the first item's seq
        Result<std::vector<SendResult>> result;
    };
    enum class Closing { Open, Dropping, Keeping };

    void run();
    // The answered and failed sends: callbacks run with mu_ released.
    void takeOutcomes(std::unique_lock<std::mutex>& lock);
    // Hands the next ready key's first messages to the sender when the bounds let it.
    bool sendNext(std::unique_lock<std::mutex>& lock);
    // How many of the key's first waiting messages the next send carries, and their bytes;
    // none while the bytes in flight leave the first no room. mu_ held.
    std::pair<std::size_t, std::size_t> nextSend(const KeyState& k) const;
    // Enters a key with waiting messages and no send in ready_ once; forgets an idle key, and
    // then adds it to ended when it was handed over.
    void settleKey(std::unordered_map<std::string, KeyState>::iterator it,
                   std::vector<std::string>* ended = nullptr);  // mu_ held
    bool quiet() const { return inFlight_.empty() && holds_ == 0; }  // mu_ held
    void notifyEnded(const std::vector<std::string>& keys);  // mu_ not held
    Item dropOne();                                                            // mu_ held
    // Runs change, which alters k's waiting messages and bytes, and keeps k's entry in
    // heaviest_ exact. mu_ held.
    template <class Change>
    void reweigh(KeyState& k, Change change);
    // Waits on idle_ until done, the deadline or the cut-off; true when done. mu_ held.
    template <class Done>
    bool waitFor(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline, Done done);
    void adjustWindow(bool answered);                                          // mu_ held
    std::map<std::uint64_t, Item> takeWaiting(std::vector<std::string>* ended = nullptr);  // mu_ held
    static std::vector<QueuedMessage> toQueued(std::map<std::uint64_t, Item> taken);
    // Logs the drops not yet logged when the period has passed since the last line, or
    // when forced. mu_ not held.
    void logDrops(bool force);

    const Options opts_;
    const SendFn send_;

    mutable std::mutex mu_;
    std::condition_variable wake_;                     // the sender thread waits on mu_
    std::condition_variable idle_;                     // WaitIdle waits on mu_
    std::map<std::uint64_t, Item> waiting_;            // guarded by mu_: by seq
    std::unordered_map<std::uint64_t, Send> inFlight_;  // guarded by mu_: by the first item's seq
    std::unordered_map<std::string, KeyState> keys_;   // guarded by mu_: keys waiting or in flight
    std::deque<std::string> ready_;                    // guarded by mu_: keys whose next may go
    // guarded by mu_: exactly the keys with more than one waiting, each by its weight
    std::map<Weight, KeyState*, Heavier> heaviest_;
    std::deque<Ended> outcomes_;                       // guarded by mu_: sends done, not yet handled
    std::size_t waitingBytes_ = 0;                     // guarded by mu_
    std::size_t inFlightBytes_ = 0;                    // guarded by mu_
    std::size_t window_;                               // guarded by mu_: the count bound now
    std::uint64_t nextSeq_ = 0;                        // guarded by mu_
    std::size_t holds_ = 0;                            // guarded by mu_: over all keys
    KeyFn keyEnded_;                                   // guarded by mu_: set by HandOver
    std::uint64_t dropped_ = 0;                        // guarded by mu_: since the start
    std::uint64_t droppedUnlogged_ = 0;                // guarded by mu_
    std::uint64_t surplusUnlogged_ = 0;                // guarded by mu_: of those, a key's surplus
    std::chrono::steady_clock::time_point lastDropLog_{};  // guarded by mu_
    Closing closing_ = Closing::Open;                      // guarded by mu_
    std::chrono::steady_clock::time_point waitsEndBy_ = std::chrono::steady_clock::time_point::max();  // guarded by mu_
    std::thread thread_;  // started by Start, joined by Join
    std::once_flag joinOnce_;
};

}  // namespace ranvex::platform::rocketmq
