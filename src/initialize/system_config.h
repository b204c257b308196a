#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "core/logger.h"
#include "models/config/system_config.h"
#include "platform/error/error.h"
#include "platform/rocketmq/client_logger.h"
#include "platform/rocketmq/producer.h"

namespace ranvex::initialize {

inline constexpr std::string_view kProducerGroup = "Kestrom_Ranvex";

// The message-queue client's logger over the process logger: Debug, Info, Warning,
// Error and Fatal write an entry at their level. Fatal too is only written; the process
// goes on, since trouble of the message queue must not end collection.
class RlogImplByZap final : public platform::log::Sink {
public:
    explicit RlogImplByZap(core::Logger& logger) : Logger(&logger) {}

    void Write(platform::log::Level level, std::string_view msg, const platform::rocketmq::LogFields& fields) override;
    void Level(std::string_view level);  // the client cannot change the level
    Result<void> OutputPath(std::string_view path);

    core::Logger* Logger;
};

// One field per map entry, named by its key.
core::Fields TransFileds(const platform::rocketmq::LogFields& fields);

// Applies a system configuration: sets CollectorCode and ActiveDataTopic, retires the
// running producer and, when name servers are given, creates and starts a new one, which
// takes over the messages the old one had not sent when the data topic stays the same,
// and the data messages pushed while it was being made (with the new codes). What no
// producer takes over is dropped, counted and logged. Applications are serialised by one
// process-wide lock. The new producer takes pushes at once; the old one's sends under way
// end after the return, whatever the save, on a thread of its own (answered or timed out,
// within the send time-out), and for the same topic a device with one sends nothing on the
// new producer until it has ended. The exit waits for them, by its deadline.
Result<void> LoadSysConfig(const models::config::SystemConfig& config);

// The process's end, after collection has stopped: the producer leaves MqProducer and sends
// what waits until the deadline, then shuts down with every thread joined; what it could
// not send is counted and logged at error level. The queue's failure lines write what they
// have counted. From then on an application sets the codes only and starts no producer, and
// pushes that a producer took until then are refused (and so counted by their sender).
void ShutdownMqProducerAtExit(std::chrono::steady_clock::time_point deadline);
// Undoes that for a new run of the program in the same process.
void ResetMqForStart();

// Start-up: makes LoadSysConfig the loader of SystemConfigService, then applies the
// stored row. A row that cannot be read applies nothing; a failed application has
// been logged and start-up goes on without a producer.
void InitSystemConfig();

// How LoadSysConfig makes producers; nullptr restores the real client.
using ProducerFactory =
    std::function<Result<std::shared_ptr<platform::rocketmq::Producer>>(platform::rocketmq::ProducerOptions)>;
void SetProducerFactory(ProducerFactory factory);

}  // namespace ranvex::initialize
