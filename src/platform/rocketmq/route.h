#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace ranvex::platform::rocketmq {

inline constexpr int kPermWrite = 1 << 1;
inline constexpr int kMasterId = 0;

struct QueueData {
    std::string brokerName;
    int readQueueNums = 0;
    int writeQueueNums = 0;
    int perm = 0;
};

struct BrokerData {
    std::string cluster;
    std::string brokerName;
    std::map<int64_t, std::string> brokerAddrs;  // broker id -> "host:port"; id 0 is the master
};

struct TopicRouteData {
    std::vector<QueueData> queueDatas;
    std::vector<BrokerData> brokerDatas;
};

// Name servers write brokerAddrs with bare integer keys ({0:"ip:port"}), which is
// not JSON; such keys are quoted before the text is parsed.
Result<TopicRouteData> ParseTopicRouteData(std::string_view text);

// Quotes every object key that is a bare integer, leaving strings untouched.
std::string QuoteIntegerKeys(std::string_view text);

struct MessageQueue {
    std::string topic;
    std::string brokerName;
    int queueId = 0;
};

// The writable queues of a topic on brokers that have a master.
struct PublishInfo {
    std::vector<MessageQueue> queues;
    std::map<std::string, std::string> masters;  // broker name -> master address
};

// queueLimit > 0 caps the queues taken per broker (used when a topic is sent on
// the route of the default topic, which the broker then creates).
PublishInfo BuildPublishInfo(const std::string& topic, const TopicRouteData& route, int queueLimit = 0);

}  // namespace ranvex::platform::rocketmq
