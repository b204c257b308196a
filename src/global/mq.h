#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

// While a save replaces the producer, the data messages pushed meanwhile wait here for the
// new one, up to this many (past it the oldest are dropped and counted).
inline constexpr std::size_t kMaxHeldForHandOver = 10000;

namespace detail {
struct MqSlot {
    // The short lock: held only to read or replace the values, never while a message is
    // queued or a producer made, started or shut down.
    std::mutex mu;
    std::condition_variable queued;  // waits on mu: no push is queuing on a producer it read
    MqValues values;          // guarded by mu
    int queuing = 0;          // guarded by mu: pushes queuing on the producer they read
    bool handingOver = false;  // guarded by mu: a new producer is being made
    bool refusingAtExit = false;  // guarded by mu: the process's end took the producer out
    std::vector<platform::rocketmq::QueuedMessage> held;  // guarded by mu: pushed meanwhile
    std::uint64_t heldDropped = 0;                        // guarded by mu: past the bound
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

// Writers; only the application of the system configuration (and tests) call them.
// Sets both codes and takes out the producer in one step, so no reader sees the new codes
// beside the old producer; returns the producer taken out. With handOver (a new producer
// is to follow), the data messages pushed from now on wait for it (TakeHeldPushes);
// otherwise they skip the queue.
inline std::shared_ptr<platform::rocketmq::Producer> ReplaceMqCodes(std::string collectorCode, std::string topic,
                                                                    bool handOver = false) {
    auto& s = detail::mqSlot();
    std::lock_guard lock(s.mu);
    s.values.CollectorCode = std::move(collectorCode);
    s.values.ActiveDataTopic = std::move(topic);
    s.handingOver = handOver;
    return std::exchange(s.values.MqProducer, nullptr);
}
inline void SetMqProducer(std::shared_ptr<platform::rocketmq::Producer> producer) {
    auto& s = detail::mqSlot();
    std::lock_guard lock(s.mu);
    s.values.MqProducer = std::move(producer);
}
// After the producer was taken out: waits until no push that read it is still queuing on
// it, so that a producer shut down then takes no more (their messages are in its queue).
inline void WaitForQueuingPushes() {
    auto& s = detail::mqSlot();
    std::unique_lock lock(s.mu);
    s.queued.wait(lock, [&] { return s.queuing == 0; });
}

// Takes the producer out and leaves the codes: pushes from now on skip the queue.
inline std::shared_ptr<platform::rocketmq::Producer> TakeMqProducer() {
    auto& s = detail::mqSlot();
    std::lock_guard lock(s.mu);
    return std::exchange(s.values.MqProducer, nullptr);
}

// The process's end: with refusing (a producer was set, or name servers are configured),
// pushes from now on are refused with a Closed error instead of skipping the queue, so that
// what no producer will send any more is counted.
inline void SetMqRefusingAtExit(bool refusing) {
    auto& s = detail::mqSlot();
    std::lock_guard lock(s.mu);
    s.refusingAtExit = refusing;
}

// Ends a hand-over: the data messages pushed meanwhile are queued on next (null: none
// follows), in the order pushed, and next is set, in one step, so that every later push is
// queued after them. Returns those that no producer takes (with next null: all of them) and
// how many were dropped past the bound.
struct HeldPushes {
    std::vector<platform::rocketmq::QueuedMessage> messages;
    std::uint64_t dropped = 0;
};
inline HeldPushes EndHandOver(std::shared_ptr<platform::rocketmq::Producer> next) {
    auto& s = detail::mqSlot();
    std::lock_guard lock(s.mu);
    HeldPushes out;
    out.dropped = std::exchange(s.heldDropped, 0);
    if (next) {
        // Each queues and returns at once; they were checked when pushed. What next still
        // refuses is counted with the drops.
        out.dropped += platform::rocketmq::EnqueueAll(*next, std::exchange(s.held, {}));
    } else {
        out.messages.swap(s.held);
    }
    s.handingOver = false;
    s.values.MqProducer = std::move(next);
    return out;
}

// The one builder of a device's data message: topic ActiveDataTopic, the body, the user
// properties "deviceCode", "modelCode" (left out when empty) and "CCode" (CollectorCode,
// also when empty), order key the device code; the three values are read together once.
// Queues it on the producer and returns at once: a device's messages reach the broker in
// the order queued. Returns false, queuing nothing, when the queue is off (no producer and
// none being made, or an empty topic); while a save makes the new producer the message waits
// for it (true), checked as the producer checks it. A refusal (invalid message, producer shut
// down) is returned; otherwise done
// (may be empty) gets the outcome of the send, on the producer's sender thread. Once the
// process's end has closed the queue (SetMqRefusingAtExit), a push is refused with Closed.
inline Result<bool> SendDeviceData(std::string_view deviceCode, std::string_view modelCode, std::string body,
                                   platform::rocketmq::SendCallback done = {}) {
    namespace rmq = platform::rocketmq;
    std::vector<std::pair<std::string, std::string>> props;
    props.reserve(3);
    props.emplace_back("deviceCode", std::string(deviceCode));
    if (!modelCode.empty()) props.emplace_back("modelCode", std::string(modelCode));
    auto& s = detail::mqSlot();
    std::shared_ptr<rmq::Producer> producer;
    rmq::Message msg;
    {
        std::lock_guard lock(s.mu);
        const MqValues& v = s.values;
        if (v.ActiveDataTopic.empty()) return false;
        if (!v.MqProducer && !s.handingOver) {
            if (s.refusingAtExit) return Fail(ErrorKind::Closed, "collector is stopping, message not queued");
            return false;
        }
        props.emplace_back("CCode", v.CollectorCode);
        msg = rmq::Message{v.ActiveDataTopic, std::move(body), std::move(props)};
        if (!v.MqProducer) {
            if (auto valid = rmq::CheckMessage(msg); !valid) return std::unexpected(valid.error());
            if (s.held.size() >= kMaxHeldForHandOver) {
                s.held.erase(s.held.begin());
                s.heldDropped += 1;
            }
            s.held.push_back(rmq::QueuedMessage{std::move(msg), std::string(deviceCode), std::move(done)});
            return true;
        }
        producer = v.MqProducer;
        s.queuing += 1;
    }
    struct Queued {
        detail::MqSlot& s;
        ~Queued() {
            std::lock_guard lock(s.mu);
            if (--s.queuing == 0) s.queued.notify_all();
        }
    };
    Result<void> queued;
    {
        Queued counted{s};
        queued = producer->Enqueue(std::move(msg), deviceCode, std::move(done));
    }
    if (!queued) return std::unexpected(queued.error());
    return true;
}

}  // namespace ranvex::global
