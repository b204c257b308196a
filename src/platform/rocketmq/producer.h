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
    std::chrono::milliseconds routeRefreshPeriod{30000};
    std::chrono::milliseconds heartbeatPeriod{30000};
    // Queued sends: sender threads (each sends one message at a time), and the bound of
    // what waits for them, in messages and in bytes. A device's data message is 0.2 to
    // 2 KB, so 10,000 messages hold at most some 20 MB and the byte bound caps large maps.
    std::size_t senders = 8;
    std::size_t maxQueuedMessages = 10000;
    std::size_t maxQueuedBytes = 16u << 20;
};

struct Message {
    std::string topic;
    std::string body;
    std::vector<std::pair<std::string, std::string>> properties;  // user properties, sent in this order
};

struct SendResult {
    std::string msgId;        // the message's unique key
    std::string offsetMsgId;  // the broker's id of the stored message
    std::string brokerName;
    int queueId = 0;
    int64_t queueOffset = 0;
};

using SendCallback = std::function<void(const Result<SendResult>&)>;

// A producer of one group. SendSync and Enqueue may be called from any thread; Shutdown
// is idempotent, ends sends under way with a Closed error and drops queued messages.
class Producer {
public:
    virtual ~Producer() = default;
    virtual Result<void> Start() = 0;
    virtual Result<SendResult> SendSync(const Message& msg) = 0;
    // Queues the message for the producer's sender threads and returns at once; each is
    // sent as SendSync sends it, and messages of one order key in the order queued. done
    // (may be empty) runs on a sender thread with the outcome; it must not shut the
    // producer down. A message dropped unsent (bound reached, shutdown) is counted and
    // logged by the producer and gets no call. Fails at once, without a call, when the
    // message is invalid or the producer is not running.
    virtual Result<void> Enqueue(Message msg, std::string_view orderKey, SendCallback done) = 0;
    virtual void Shutdown() = 0;
};

// Fails with Invalid when the list is empty or any entry is not host:port.
Result<std::shared_ptr<Producer>> NewProducer(ProducerOptions options);

}  // namespace ranvex::platform::rocketmq
