#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace ranvex::platform::rocketmq {

struct ProducerOptions {
    std::vector<std::string> nameServers;  // each "host:port"
    std::string groupName;
    int retries = 2;  // extra attempts after a failed one; below 0 counts as 0
    std::chrono::milliseconds sendTimeout{3000};
    // Of each request to a name server. A route lookup is not bound by the send that asked
    // for it: its answer is kept whenever it comes within this, and the sends waiting for it
    // go, or fail, as their own time allows.
    std::chrono::milliseconds routeLookupTimeout{3000};
    // A broker connection on which sends have waited this long in all with no byte of an
    // answer is replaced, though the broker's host takes every byte (see RemotingOptions).
    std::chrono::milliseconds noAnswerTimeout{60000};
    std::chrono::milliseconds routeRefreshPeriod{30000};
    std::chrono::milliseconds heartbeatPeriod{30000};
    // Queued sends: the bound of what waits, in messages and in bytes, and of the sends in
    // flight (one per order key at most, carrying what the key has waiting as one batch). A
    // device's data message is 0.2 to 2 KB, so 10,000 messages hold at most some 20 MB and
    // the byte bound caps large maps; 2,048 sends in flight keep 2,000 devices under way at
    // once, each sending in one round trip what it made during the one before.
    std::size_t maxQueuedMessages = 10000;
    std::size_t maxQueuedBytes = 16u << 20;
    std::size_t maxInFlight = 2048;
    std::size_t maxInFlightBytes = 8u << 20;
};

struct Message {
    std::string topic;
    std::string body;
    std::vector<std::pair<std::string, std::string>> properties;  // user properties, sent in this order
    // The message's unique key (property UNIQ_KEY): empty until a producer first queues or
    // sends it, then kept for its whole life, retries and hand-overs to another producer
    // included, so that a copy a failure forces can be told by its key.
    std::string uniqKey{};
};

// How a broker stored a message it took. All four mean stored: a message with any of them
// is not sent again.
enum class SendStatus {
    SendOk,
    FlushDiskTimeout,   // not yet flushed to disk in the broker's time
    FlushSlaveTimeout,  // not yet copied to the slave in the broker's time
    SlaveNotAvailable,  // no slave to copy it to
};

struct SendResult {
    SendStatus status = SendStatus::SendOk;
    std::string msgId;        // the message's unique key
    std::string offsetMsgId;  // the broker's id of the stored message
    std::string brokerName;
    int queueId = 0;
    int64_t queueOffset = 0;
};

using SendCallback = std::function<void(const Result<SendResult>&)>;

// A message queued and not yet sent, with what it was queued with.
struct QueuedMessage {
    Message msg;
    std::string orderKey;
    SendCallback done;
};

// A producer of one group. SendSync and Enqueue may be called from any thread; Shutdown
// is idempotent, ends sends under way with a Closed error (Unanswered for those already
// written) and drops queued messages. A shutdown writes no failure lines of its own making.
class Producer {
public:
    virtual ~Producer() = default;
    virtual Result<void> Start() = 0;
    // Sends the message and waits for its outcome. A failure with Unanswered means that an
    // attempt went out and no answer came (in time): the broker may have stored it, and it
    // was not sent again. Refused: the broker refused it. Any other failure: not stored.
    virtual Result<SendResult> SendSync(const Message& msg) = 0;
    // Queues the message and returns at once; each is sent as SendSync sends it, or with
    // the other messages its order key has waiting as one batch (SEND_BATCH_MESSAGE: each
    // with its own properties and key, stored or refused whole). A key's messages reach the
    // broker in the order queued, one send of the key at a time; those of different keys go
    // side by side. A message whose properties leave the broker too little room in a batch
    // goes alone. done (may be empty) runs on the producer's sender thread with the outcome;
    // it must not shut the producer down nor send synchronously. A message dropped unsent
    // (bound reached, shutdown) is counted and logged by the producer and gets no call.
    // Fails at once, without a call, when the message is invalid or the producer is not
    // running.
    virtual Result<void> Enqueue(Message msg, std::string_view orderKey, SendCallback done) = 0;
    virtual void Shutdown() = 0;
    // A hand-over to next, which runs (null: none follows). This producer takes no more
    // messages and starts no more sends; what it had waiting is queued on next at once, in the
    // order queued and with its keys (without next: dropped, counted and logged). A key with a
    // send under way here is held on next until that send has ended (its answer or its
    // time-out, as for any send), so each key's order holds and nothing written to a broker is
    // written again. Returns at once; FinishHandOver then ends this producer.
    virtual void HandOverTo(const std::shared_ptr<Producer>& next) {
        (void)next;
        Shutdown();
    }
    // After HandOverTo: waits for the sends under way (within the send time-out), then shuts
    // down; what a shutdown then cuts short is counted and logged as dropped, or, when it had
    // been written, ends with Unanswered.
    virtual void FinishHandOver() {}
    // The process's end: FinishHandOver's wait ends by deadline at the latest, and its
    // shutdown then takes no leave of the brokers.
    virtual void HurryHandOver(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
    // A held key sends nothing until each HoldKey has its ReleaseKey (a hand-over).
    virtual void HoldKey(const std::string& key) { (void)key; }
    virtual void ReleaseKey(const std::string& key) { (void)key; }
    // For the process's end, when nothing queues any more: sends what waits until nothing
    // is left or the deadline, then shuts down without taking leave of the brokers; what was
    // still unsent (the sends cut short included) is counted and logged at error level.
    virtual void ShutdownAtExit(std::chrono::steady_clock::time_point deadline) {
        (void)deadline;
        Shutdown();
    }
};

// Fails with Invalid when the list is empty or any entry is not host:port.
Result<std::shared_ptr<Producer>> NewProducer(ProducerOptions options);

// Fails with Invalid where Enqueue would refuse the message for what it holds.
Result<void> CheckMessage(const Message& msg);

// Queues each message on next with its key and callback, in order; returns how many next
// refused (they get no call).
std::uint64_t EnqueueAll(Producer& next, std::vector<QueuedMessage> messages);

// Counts and logs messages taken from a shut-down producer that no producer will send, and
// alsoDropped more that were let go before.
void DropQueued(std::vector<QueuedMessage> messages, std::uint64_t alsoDropped = 0);

}  // namespace ranvex::platform::rocketmq
