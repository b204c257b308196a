#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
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

// A producer of one group. SendSync may be called from any thread; Shutdown is
// idempotent and ends sends under way with a Closed error.
class Producer {
public:
    virtual ~Producer() = default;
    virtual Result<void> Start() = 0;
    virtual Result<SendResult> SendSync(const Message& msg) = 0;
    virtual void Shutdown() = 0;
};

// Fails with Invalid when the list is empty or any entry is not host:port.
Result<std::shared_ptr<Producer>> NewProducer(ProducerOptions options);

}  // namespace ranvex::platform::rocketmq
