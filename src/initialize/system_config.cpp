#include "initialize/system_config.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "global/mq.h"
#include "platform/rocketmq/failure_line.h"
#include "platform/rocketmq/route.h"
#include "platform/text/ascii.h"
#include "service/service.h"

namespace ranvex::initialize {

namespace rmq = platform::rocketmq;

namespace {

std::mutex applyMu;  // serialises LoadSysConfig as a whole
bool exiting = false;  // guarded by applyMu: the process's end has taken the queue down

std::mutex factoryMu;
ProducerFactory factory;  // guarded by factoryMu; empty means the real client

Result<std::shared_ptr<rmq::Producer>> makeProducer(rmq::ProducerOptions options) {
    ProducerFactory f;
    {
        std::lock_guard lock(factoryMu);
        f = factory;
    }
    if (f) return f(std::move(options));
    return rmq::NewProducer(std::move(options));
}

}  // namespace

core::Fields TransFileds(const rmq::LogFields& fields) { return core::FieldsOf(fields); }

void RlogImplByZap::Write(platform::log::Level level, std::string_view msg, const rmq::LogFields& f) {
    Logger->Log(level, msg, TransFileds(f), std::source_location::current());
}
void RlogImplByZap::Level(std::string_view) {}
Result<void> RlogImplByZap::OutputPath(std::string_view) { return {}; }

void SetProducerFactory(ProducerFactory f) {
    std::lock_guard lock(factoryMu);
    factory = std::move(f);
}

Result<void> LoadSysConfig(const models::config::SystemConfig& config) {
    std::lock_guard apply(applyMu);
    const std::string oldTopic = global::ActiveDataTopic();  // only applications write it
    const bool withQueue = !config.NameServers.empty();
    if (exiting) {
        // Nothing would shut a producer started now down: the codes only.
        (void)global::ReplaceMqCodes(config.CCode, config.DataTopic);
        global::SetMqRefusingAtExit(withQueue);
        core::AppLogger().Warn("system configuration applied without a message-queue producer: the collector is stopping",
                               {{"nameServers", config.NameServers}, {"topic", config.DataTopic}});
        return {};
    }
    // What the old producer has not sent goes on with the new one when it is addressed to
    // the same topic: the name servers and the retry count only say how to reach it, and a
    // message keeps the collector code it was made with, and its key. The old producer's
    // sends under way end there first (answered or timed out), so that nothing it wrote to a
    // broker is written again and each device's order holds. Messages for a topic the
    // operator has left, or with no producer to follow, are dropped (counted, logged).
    std::vector<rmq::QueuedMessage> kept;
    // The old producer leaves MqProducer together with the old codes, so no push takes a
    // producer that is being shut down; the pushes from now on, made with the new codes, wait
    // for the new producer.
    if (auto old = global::ReplaceMqCodes(config.CCode, config.DataTopic, withQueue)) {
        global::WaitForQueuingPushes();  // what they queue on it is handed over or dropped below
        if (withQueue && config.DataTopic == oldTopic) {
            kept = old->ShutdownAndTakeQueued();
        } else {
            old->Shutdown();
        }
    }
    if (!withQueue) return {};
    // No producer follows: what was kept and what waited for it is dropped.
    const auto giveUp = [&kept] {
        auto held = global::EndHandOver(nullptr);
        for (auto& m : held.messages) kept.push_back(std::move(m));
        rmq::DropQueued(std::move(kept), held.dropped);
    };

    rmq::SetClientLogger(std::make_shared<RlogImplByZap>(core::AppLogger()));
    rmq::ProducerOptions options;
    options.nameServers = platform::text::SplitAll(config.NameServers, ',');
    options.groupName = std::string(kProducerGroup);
    options.retries = static_cast<int>(std::clamp<int64_t>(config.Retry, 0, INT_MAX));

    // Stored and applied as it is; the broker refuses every message to a name it does not take.
    if (auto name = rmq::CheckTopicName(config.DataTopic); !name && !config.DataTopic.empty()) {
        core::AppLogger().Error("data topic will be refused by the broker",
                                {{"topic", config.DataTopic}, {"error", name.error().message}});
    }
    auto producer = makeProducer(std::move(options));
    if (!producer) {
        core::AppLogger().Error("根据系统配置创建rocketmq producer失败", {{"error", producer.error().message}});
        giveUp();
        return std::unexpected(producer.error());
    }
    if (auto started = (*producer)->Start(); !started) {
        core::AppLogger().Error("根据系统配置创建rocketmq producer后启动失败", {{"error", started.error().message}});
        (*producer)->Shutdown();  // releases what the failed start left behind
        giveUp();
        return std::unexpected(started.error());
    }
    // The old producer's messages first, then those pushed meanwhile, as the new producer
    // takes the pushes itself: each device's order holds. They were valid when first queued
    // and the producer runs, so none is refused.
    for (auto& m : kept) (void)(*producer)->Enqueue(std::move(m.msg), m.orderKey, std::move(m.done));
    if (auto held = global::EndHandOver(*producer); held.dropped > 0) rmq::DropQueued({}, held.dropped);
    return {};
}

void ShutdownMqProducerAtExit(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard apply(applyMu);
    exiting = true;
    auto producer = global::TakeMqProducer();
    global::SetMqRefusingAtExit(producer != nullptr);
    if (producer) {
        global::WaitForQueuingPushes();
        producer->ShutdownAtExit(deadline);
    }
    // Also when a save had turned the queue off: the counts of its last interval.
    rmq::FlushFailureLines();
}

void ResetMqForStart() {
    std::lock_guard apply(applyMu);
    exiting = false;
    global::SetMqRefusingAtExit(false);
}

void InitSystemConfig() {
    ResetMqForStart();
    service::config::SystemConfigService::SetLoader(&LoadSysConfig);
    (void)service::ConfigServices.SystemConfigService.ApplyStored();
}

}  // namespace ranvex::initialize
