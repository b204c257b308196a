#pragma once

// Devices pushing data messages through the producer of the system configuration to the
// test broker (tests/peers/rocketmq/peer.py) on loopback, and what the broker made of them.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "global/mq.h"
#include "initialize/system_config.h"
#include "models/config/system_config.h"
#include "peers/rocketmq/peer_process.h"

namespace ranvex::bench {

using Clock = std::chrono::steady_clock;
using ranvex::testing::RocketMqPeer;

inline constexpr int kDevices = 1000;
inline constexpr int kRatePerSecond = 1000;  // makeMessages, unless told

// Sums the "dropped" fields of the producer's two drop lines, at whatever level they come.
struct DropCount : core::LogCore {
    std::atomic<long> full{0}, atShutdown{0};
    bool Enabled(core::Level level) const override { return level >= core::Level::Warn; }
    void Write(const core::Entry& e) override {
        const bool isFull = e.message == "send queue full, messages dropped from the largest backlogs";
        if (!isFull && e.message != "producer shut down, waiting messages dropped") return;
        if (!e.fields) return;
        for (const auto& f : *e.fields) {
            if (f.key == "dropped") (isFull ? full : atShutdown) += std::stol(f.value.get<std::string>());
        }
    }
    long Total() const { return full.load() + atShutdown.load(); }
};

inline std::shared_ptr<DropCount> installDropCount() {
    auto counter = std::make_shared<DropCount>();
    core::AppLogger().SetCore(counter);
    return counter;
}

// Success answers, with the lag from queueing in 1 ms buckets (fixed memory).
struct Answers {
    std::atomic<long> ok{0}, failed{0};
    std::atomic<long> skipped{0}, refused{0};  // pushes that queued nothing: no producer; refused at once
    std::array<std::atomic<long>, 20001> lagMs{};  // the last bucket holds everything from 20 s on
    std::atomic<long> maxLagUs{0};

    void Add(Clock::time_point queued, bool success) {
        if (!success) {
            failed += 1;
            return;
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - queued).count();
        lagMs[std::min<std::size_t>(static_cast<std::size_t>(us / 1000), lagMs.size() - 1)] += 1;
        long seen = maxLagUs.load();
        while (us > seen && !maxLagUs.compare_exchange_weak(seen, us)) {
        }
        ok += 1;
    }
    double PercentileMs(double p) const {
        const long n = ok.load();
        if (n == 0) return 0;
        long want = static_cast<long>(p * static_cast<double>(n - 1)), seen = 0;
        for (std::size_t i = 0; i < lagMs.size(); ++i) {
            seen += lagMs[i].load();
            if (seen > want) return static_cast<double>(i) + 0.5;
        }
        return static_cast<double>(lagMs.size());
    }
};

inline models::config::SystemConfig systemConfig(const std::string& nameServers, const std::string& topic = "T") {
    models::config::SystemConfig c;
    c.CCode = "C1";
    c.NameServers = nameServers;
    c.DataTopic = topic;
    c.Retry = 2;
    return c;
}

// record: whether the frames received are kept for the order check.
inline nlohmann::json brokerConfig(const std::string& mode, int delayMs, bool record) {
    nlohmann::json config = {{"brokers", {{{"name", "broker-a"}, {"mode", mode}, {"delayMs", delayMs}}}},
            {"topics", {{"T", {{{"broker", "broker-a"}, {"writeQueueNums", 4}}}}}}};
    if (!record) config["record"] = "/dev/null";
    return config;
}

// Makes `rate` messages a second for `window` over `devices` devices, device after device;
// message i of device d carries "dev-<d>#<i>" and some 300 bytes of values, like a device's
// data push. doneFor(id, queued) gives each push its callback; pushed(id, r) sees what the
// push returned. Returns how many were made.
template <class DoneFor, class Pushed>
long pushMessages(Clock::duration window, int rate, int devices, DoneFor&& doneFor, Pushed&& pushed) {
    const std::string values = R"(,"p0":"231.5","p1":"229.8","p2":"230.1","p3":"49.98","p4":"12.4","p5":"11.9",)"
                               R"("p6":"12.1","p7":"0.98","p8":"2841.6","p9":"1","__TIME__":"2026-12-17 09:00:00.000"})";
    std::vector<long> next(static_cast<std::size_t>(devices), 0);
    const auto t0 = Clock::now();
    const long total = static_cast<long>(std::chrono::duration<double>(window).count() * rate);
    for (long i = 0; i < total; ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::microseconds(i * 1000000 / rate));
        const int d = static_cast<int>(i % devices);
        const std::string device = "dev-" + std::to_string(d);
        const std::string id = device + "#" + std::to_string(next[static_cast<std::size_t>(d)]++);
        std::string body = "{\"n\":\"" + id + "\"" + values;
        const auto queued = Clock::now();
        pushed(id, global::SendDeviceData(device, "model-1", std::move(body), doneFor(id, queued)));
    }
    return total;
}

// pushMessages over kDevices devices, counted in answers.
inline long makeMessages(Clock::duration window, Answers& answers, int rate = kRatePerSecond) {
    return pushMessages(
        window, rate, kDevices,
        [&answers](const std::string&, Clock::time_point queued) {
            return [&answers, queued](const Result<platform::rocketmq::SendResult>& r) {
                answers.Add(queued, r.has_value());
            };
        },
        [&answers](const std::string&, const Result<bool>& pushed) {
            if (!pushed) answers.refused += 1;
            if (pushed && !*pushed) answers.skipped += 1;
        });
}

// The values of a message of about 1.08 MB: 3,000 points with long codes.
inline std::string largeValues() {
    std::string values;
    for (int p = 0; values.size() < 1080000; ++p) {
        values += ",\"cabinet-07.rectifier-module-" + std::to_string(p) + ".output-current-phase-a\":\"" +
                  std::to_string(100 + p % 900) + ".25\"";
    }
    return values;
}

// Device "big" pushing one large message a second for `window`, message i carrying
// "big#<i>"; doneFor as for pushMessages. Returns how many were made.
template <class DoneFor>
long pushLargeMessages(Clock::duration window, DoneFor&& doneFor) {
    const std::string values = largeValues();
    const auto t0 = Clock::now();
    long made = 0;
    for (long i = 0; Clock::now() < t0 + window; ++i) {
        std::this_thread::sleep_until(t0 + std::chrono::seconds(i));
        const std::string id = "big#" + std::to_string(i);
        const auto queued = Clock::now();
        (void)global::SendDeviceData("big", "model-1", "{\"n\":\"" + id + "\"" + values + "}", doneFor(id, queued));
        made += 1;
    }
    return made;
}

// The id ("dev-<d>#<i>") a message's body carries; empty when it has none.
inline std::string messageId(const nlohmann::json& message) {
    auto body = nlohmann::json::parse(message.value("body", ""), nullptr, false);
    if (body.is_discarded() || !body.contains("n") || !body["n"].is_string()) return {};
    return body["n"].get<std::string>();
}

// Each device's messages in the order the broker read them (alone or batched): how many came
// back to an earlier one (a repeat after a retry is no fault), and how many there were.
inline std::pair<long, long> orderFaults(const std::vector<nlohmann::json>& messages) {
    std::map<std::string, long> last;
    long faults = 0, frames = 0;
    for (const auto& m : messages) {
        const std::string n = messageId(m);
        const auto hash = n.find('#');
        if (hash == std::string::npos) continue;
        const long seq = std::stol(n.substr(hash + 1));
        auto [it, fresh] = last.try_emplace(n.substr(0, hash), seq);
        if (!fresh) {
            if (seq < it->second) faults += 1;
            it->second = std::max(it->second, seq);
        }
        frames += 1;
    }
    return {faults, frames};
}
inline std::pair<long, long> orderFaults(const RocketMqPeer& peer) { return orderFaults(peer.Messages()); }

// How many of the messages made the broker received, each counted once.
inline std::size_t distinctReceived(const RocketMqPeer& peer) {
    std::set<std::string> seen;
    for (const auto& m : peer.Messages()) {
        if (auto n = messageId(m); !n.empty()) seen.insert(std::move(n));
    }
    return seen.size();
}

// The test broker answering every send delayMs after it came, and a producer applied for it.
inline bool startBroker(RocketMqPeer& peer, int delayMs) {
    return peer.Start(brokerConfig("ok", delayMs, true)) && initialize::LoadSysConfig(systemConfig(peer.NameServerList()));
}

}  // namespace ranvex::bench
