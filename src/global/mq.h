#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/rocketmq/producer.h"

namespace ranvex::global {

// The applied system configuration as the data pushes see it: CollectorCode,
// ActiveDataTopic and MqProducer (absent while none is started).
struct MqValues {
    std::string CollectorCode;
    std::string ActiveDataTopic;
    std::shared_ptr<platform::rocketmq::Producer> MqProducer;
};

namespace detail {
struct MqSlot {
    std::mutex mu;      // the short lock: held only to read or replace values, never while sending
    MqValues values;    // guarded by mu
};
inline MqSlot& mqSlot() {
    static auto* slot = new MqSlot();  // never destroyed: pushes may run during exit
    return *slot;
}
}  // namespace detail

// The three values, read together.
inline MqValues Mq() {
    auto& s = detail::mqSlot();
    std::lock_guard lock(s.mu);
    return s.values;
}
inline std::string CollectorCode() { return Mq().CollectorCode; }
inline std::string ActiveDataTopic() { return Mq().ActiveDataTopic; }
inline std::shared_ptr<platform::rocketmq::Producer> MqProducer() { return Mq().MqProducer; }

// Writers; only the application of the system configuration calls them.
// Sets both codes and takes out the producer in one step, so no reader sees the
// new codes beside the old producer. Returns the producer taken out.
inline std::shared_ptr<platform::rocketmq::Producer> ReplaceMqCodes(std::string collectorCode, std::string topic) {
    auto& s = detail::mqSlot();
    std::lock_guard lock(s.mu);
    s.values.CollectorCode = std::move(collectorCode);
    s.values.ActiveDataTopic = std::move(topic);
    return std::exchange(s.values.MqProducer, nullptr);
}
inline void SetMqProducer(std::shared_ptr<platform::rocketmq::Producer> producer) {
    auto& s = detail::mqSlot();
    std::lock_guard lock(s.mu);
    s.values.MqProducer = std::move(producer);
}

// Queues one data message for ActiveDataTopic with the given user properties followed
// by "CCode" (CollectorCode, also when empty) on the producer's queue, and returns at
// once; messages of one order key reach the broker in the order queued. The three values
// are read together once. Returns false, queuing nothing, when no producer is set or the
// topic is empty; a refusal (invalid message, producer shut down) is returned, and done
// (may be empty) gets the outcome of the send itself on the producer's sender thread.
inline Result<bool> SendDataMessage(const std::string& body,
                                    std::vector<std::pair<std::string, std::string>> userProperties,
                                    std::string_view orderKey = {}, platform::rocketmq::SendCallback done = {}) {
    MqValues v = Mq();
    if (!v.MqProducer || v.ActiveDataTopic.empty()) return false;
    userProperties.emplace_back("CCode", std::move(v.CollectorCode));
    auto queued = v.MqProducer->Enqueue(
        platform::rocketmq::Message{std::move(v.ActiveDataTopic), body, std::move(userProperties)}, orderKey,
        std::move(done));
    if (!queued) return std::unexpected(queued.error());
    return true;
}

// The data message of one device, in that device's order: properties "deviceCode",
// "modelCode" (left out when empty) and "CCode".
inline Result<bool> SendDeviceData(std::string_view deviceCode, std::string_view modelCode, const std::string& body,
                                   platform::rocketmq::SendCallback done = {}) {
    std::vector<std::pair<std::string, std::string>> props;
    props.emplace_back("deviceCode", std::string(deviceCode));
    if (!modelCode.empty()) props.emplace_back("modelCode", std::string(modelCode));
    return SendDataMessage(body, std::move(props), deviceCode, std::move(done));
}

}  // namespace ranvex::global
