#include "initialize/system_config.h"

#include <algorithm>
#include <climits>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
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

namespace {

// Producers handed over by a save end on threads of their own, so that the save answers at
// once: there their sends under way end (answered or timed out, within the send time-out)
// before they shut down. Finished ones are joined by the next application; all at exit,
// whose deadline ends their waits.
struct Retiring {
    std::shared_ptr<rmq::Producer> producer;
    std::future<void> finished;
};
std::vector<Retiring>& retiring() {  // guarded by applyMu
    static auto* list = new std::vector<Retiring>();  // never destroyed: a process may end without a last join
    return *list;
}

void joinRetired(bool all) {  // applyMu held
    std::erase_if(retiring(), [all](Retiring& r) {
        if (!all && r.finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
        r.finished.get();
        return true;
    });
}

void hurryRetired(std::chrono::steady_clock::time_point deadline) {  // applyMu held
    for (auto& r : retiring()) r.producer->HurryHandOver(deadline);
}

void retire(const std::shared_ptr<rmq::Producer>& old) {  // applyMu held
    joinRetired(false);
    try {
        retiring().push_back(Retiring{old, std::async(std::launch::async, [old] { old->FinishHandOver(); })});
    } catch (const std::system_error&) {
        old->FinishHandOver();  // no thread to be had: the save waits for it
    }
}

// A producer made from the configuration and started; failures logged.
Result<std::shared_ptr<rmq::Producer>> startedProducer(const models::config::SystemConfig& config) {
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
        return producer;
    }
    if (auto started = (*producer)->Start(); !started) {
        core::AppLogger().Error("根据系统配置创建rocketmq producer后启动失败", {{"error", started.error().message}});
        (*producer)->Shutdown();  // releases what the failed start left behind
        return std::unexpected(started.error());
    }
    return producer;
}

}  // namespace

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
    // The old producer's sends under way end there, whatever the save: answered or timed
    // out, never cut short, so that what a broker stores is reported stored. What it has not
    // sent goes on with the new one when it is addressed to the same topic: the name servers
    // and the retry count only say how to reach it, and a message keeps the collector code it
    // was made with, and its key; a device with a send under way waits for its end before its
    // next goes on the new producer, so that nothing written to a broker is written again and
    // each device's order holds. Messages for a topic the operator has left, or with no
    // producer to follow, are dropped (counted, logged).
    // The old producer leaves MqProducer together with the old codes, so no push takes a
    // producer that is being shut down; the pushes from now on, made with the new codes, wait
    // for the new producer.
    auto old = global::ReplaceMqCodes(config.CCode, config.DataTopic, withQueue);
    if (old) global::WaitForQueuingPushes();  // what they queue on it is handed over or dropped
    // With no producer to follow, the old one stops taking messages before a new one is made.
    const bool follows = old && withQueue && config.DataTopic == oldTopic;
    if (old && !follows) old->HandOverTo(nullptr);
    Result<std::shared_ptr<rmq::Producer>> producer = std::shared_ptr<rmq::Producer>();
    if (withQueue) producer = startedProducer(config);
    std::shared_ptr<rmq::Producer> next = producer ? *producer : nullptr;
    // The old producer's waiting messages first, then those pushed meanwhile: each device's
    // order holds. Without a next producer both are dropped.
    if (follows) old->HandOverTo(next);
    if (withQueue) {
        auto held = global::EndHandOver(next);
        if (!held.messages.empty() || held.dropped > 0) rmq::DropQueued(std::move(held.messages), held.dropped);
    }
    if (old) retire(old);
    if (!producer) return std::unexpected(producer.error());
    return {};
}

void ShutdownMqProducerAtExit(std::chrono::steady_clock::time_point deadline) {
    std::lock_guard apply(applyMu);
    // The producers still ending a hand-over end by the deadline too, side by side with the
    // last one's drain.
    hurryRetired(deadline);
    exiting = true;
    auto producer = global::TakeMqProducer();
    global::SetMqRefusingAtExit(producer != nullptr);
    if (producer) {
        global::WaitForQueuingPushes();
        producer->ShutdownAtExit(deadline);
    }
    joinRetired(true);
    // Also when a save had turned the queue off: the counts of its last interval.
    rmq::FlushFailureLines();
}

void ResetMqForStart() {
    std::lock_guard apply(applyMu);
    joinRetired(true);
    exiting = false;
    global::SetMqRefusingAtExit(false);
}

void InitSystemConfig() {
    ResetMqForStart();
    service::config::SystemConfigService::SetLoader(&LoadSysConfig);
    (void)service::ConfigServices.SystemConfigService.ApplyStored();
}

}  // namespace ranvex::initialize
