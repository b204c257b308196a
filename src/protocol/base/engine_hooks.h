#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "protocol/base/entities.h"

namespace ranvex::protocol::base {

// The stores as a running device uses them. The process binds the real services;
// tests hand in their own.
struct EngineStores {
    std::function<Result<base::Device>(const std::string& code)> QueryDeviceByCode;
    std::function<Result<std::vector<base::Point>>(const std::string& modelCode, const std::string& deviceCode)>
        QueryPoints;
    std::function<Result<std::vector<base::AlarmThreshold>>(const std::string& modelCode,
                                                                      const std::string& deviceCode)>
        QueryThresholds;
    std::function<Result<std::vector<base::Alarm>>(const std::string& deviceCode, const std::string& state,
                                                            const std::vector<std::string>& types)>
        QueryAlarms;
    std::function<Result<void>(base::Alarm& alarm)> AddAlarm;
    std::function<Result<void>(const base::Alarm& recovery)> RecoverAlarm;
};

// Stores used by devices that were given none: the store services unless replaced.
std::shared_ptr<const EngineStores> DefaultStores();
void SetDefaultStores(std::shared_ptr<const EngineStores> stores);

// One data message for the queue.
struct QueueMessage {
    std::string Topic;
    std::string Body;
    std::vector<std::pair<std::string, std::string>> Properties;
};

// The outcome of one queue send.
using QueueDone = std::function<void(const Result<void>&)>;

// What a push reads of the system configuration, as one consistent set.
struct QueueTarget {
    bool HasProducer = false;
    std::string Topic;          // ActiveDataTopic
    std::string CollectorCode;  // CollectorCode
    // Queues the message on that producer and returns at once, never waiting on
    // the broker; messages of one order key are sent in the order handed over. done runs
    // once with the outcome (at once when the message is refused), except for a message
    // the producer drops unsent, which it counts and logs itself.
    std::function<void(QueueMessage, const std::string& orderKey, QueueDone done)> Send;
};

// Live-channel deliveries and the queue target. The live sends do nothing until the
// live channels install theirs (before collection starts); the queue target defaults
// to the applied system configuration (CollectorCode, ActiveDataTopic, MqProducer).
using SendDataFn = std::function<void(const std::string& deviceCode, const std::string& body)>;
using SendAlarmFn = std::function<void(const base::Alarm& alarm)>;
using QueueTargetFn = std::function<QueueTarget()>;

void SetSendData(SendDataFn fn);
void SetSendAlarm(SendAlarmFn fn);
void SetQueueTarget(QueueTargetFn fn);

void SendData(const std::string& deviceCode, const std::string& body);
void SendAlarm(const base::Alarm& alarm);
QueueTarget CurrentQueueTarget();

}  // namespace ranvex::protocol::base
