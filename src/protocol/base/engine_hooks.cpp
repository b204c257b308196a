#include "protocol/base/engine_hooks.h"

#include <atomic>

#include "global/mq.h"

namespace ranvex::protocol::base {

std::shared_ptr<const EngineStores> ServiceStores();

namespace {

template <class T>
std::atomic<std::shared_ptr<const T>>& slot() {
    static std::atomic<std::shared_ptr<const T>> s;
    return s;
}

}  // namespace

std::shared_ptr<const EngineStores> DefaultStores() {
    auto s = slot<EngineStores>().load();
    if (s) return s;
    return ServiceStores();
}

void SetDefaultStores(std::shared_ptr<const EngineStores> stores) { slot<EngineStores>().store(std::move(stores)); }

void SetSendData(SendDataFn fn) { slot<SendDataFn>().store(std::make_shared<const SendDataFn>(std::move(fn))); }
void SetSendAlarm(SendAlarmFn fn) { slot<SendAlarmFn>().store(std::make_shared<const SendAlarmFn>(std::move(fn))); }
void SetQueueTarget(QueueTargetFn fn) {
    slot<QueueTargetFn>().store(std::make_shared<const QueueTargetFn>(std::move(fn)));
}

void SendData(const std::string& deviceCode, const std::string& body) {
    auto fn = slot<SendDataFn>().load();
    if (fn && *fn) (*fn)(deviceCode, body);
}

void SendAlarm(const base::Alarm& alarm) {
    auto fn = slot<SendAlarmFn>().load();
    if (fn && *fn) (*fn)(alarm);
}

QueueTarget CurrentQueueTarget() {
    auto fn = slot<QueueTargetFn>().load();
    if (fn && *fn) return (*fn)();
    // The applied system configuration, read as one set.
    global::MqValues mq = global::Mq();
    QueueTarget t;
    t.HasProducer = mq.MqProducer != nullptr;
    t.Topic = std::move(mq.ActiveDataTopic);
    t.CollectorCode = std::move(mq.CollectorCode);
    if (auto producer = mq.MqProducer) {
        t.Send = [producer](QueueMessage m, const std::string& orderKey, QueueDone done) {
            auto onSent = [done](const Result<platform::rocketmq::SendResult>& sent) {
                if (!done) return;
                if (sent) return done({});
                done(std::unexpected(sent.error()));
            };
            auto queued = producer->Enqueue(
                platform::rocketmq::Message{std::move(m.Topic), std::move(m.Body), std::move(m.Properties)}, orderKey,
                std::move(onSent));
            if (!queued && done) done(std::unexpected(queued.error()));
        };
    }
    return t;
}

}  // namespace ranvex::protocol::base
