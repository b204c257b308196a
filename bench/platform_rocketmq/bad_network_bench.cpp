// Devices' data messages queued through global::SendDeviceData on the producer that the system
// configuration makes (initialize::LoadSysConfig: 3 s send time-out, 2 retries), sending to
// the test broker (tests/peers/rocketmq/peer.py) on loopback over links that read slowly or
// answer late. What became of each message, by the id its body carries ("dev-<d>#<i>",
// "big#<i>"), is set against the broker's record:
//   made, stored (distinct messages the broker received; stored_in_window: by the window's
//   end), copies (arrivals past the first), order_faults (a device's message received after a
//   later one of it), ok (success answers),
//   failed_stored (a failure answered for a message the broker has), failed_not_stored,
//   failed_may_be_stored (the failure's text says "may be stored"), lost (queued, neither
//   answered nor stored), dropped (the producer's drop lines), lag of the successes, and
//   ok_not_stored and answered_twice, which should stay 0. What is still queued at the window's
//   end gets up to 30 s, then the queue is turned off.
// Prefixed "large_" for device "big", "ord_" for the others.
//
// BM_SlowLinkLargeFrames/W: 100 devices at one message a second (about 300 bytes) and device
// "big" at one message of about 1.08 MB a second, for W s; the broker reads each connection
// 64 KB every 200 ms and answers at once. Also counted: the connections it accepted.
//
// BM_HeavyDeviceFarBroker/W: the same load for W s; the broker reads about 1.1 MB/s per
// connection (64 KB every 60 ms) and answers 1 s after each request, so that a large message
// takes some 2 s a send and "big" makes about twice what can go.
//
// BM_BufferedSlowLinkLargeFrames/W/D: the slow link's load, the broker taking every byte into a
// buffer of 8 MB and reading its frames from there at the slow link's pace; with D = 1 what the
// buffer holds when a connection is reset is dropped, with D = 0 read first. Also counted: the
// connections it accepted.
//
// BM_PausingBroker/W/P/D: 100 devices at one message a second for W s; the broker takes every
// byte into a buffer of 8 MB and stops reading for P ms at 10, 25 and 40 s; D as above.
//
// BM_TopicChangingSaves/N/D/O: 100 devices at one message a second, the broker answering D ms
// after each request; the system configuration is saved N times, 1 s apart, the data topic
// alternating between "T2" and "T" (O = 0), or the name servers between none (the queue off)
// and the broker's (O = 1). Also counted: pushes that found the queue off (skipped), the
// longest save.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "device_load.h"
#include "global/mq.h"
#include "initialize/system_config.h"
#include "peers/rocketmq/peer_process.h"
#include "support/wait_for.h"

namespace {

using namespace ranvex;
using namespace ranvex::bench;
using namespace std::chrono_literals;
namespace rmq = ranvex::platform::rocketmq;

constexpr int kOrdinaryDevices = 100;

// What each message made came to, by its id. Shared with the callbacks, which may outlive a
// run's own reference.
class Outcomes : public std::enable_shared_from_this<Outcomes> {
public:
    struct Entry {
        Clock::time_point queued;
        bool skipped = false, refused = false;  // the push queued nothing
        bool answered = false, ok = false, mayBeStored = false;
        double lagMs = 0;
    };

    rmq::SendCallback For(const std::string& id, Clock::time_point queued) {
        {
            std::lock_guard lock(mu_);
            all_[id].queued = queued;
        }
        return [self = shared_from_this(), id](const Result<rmq::SendResult>& r) { self->answered(id, r); };
    }
    void Pushed(const std::string& id, const Result<bool>& r) {
        if (r && *r) return;
        std::lock_guard lock(mu_);
        (r ? all_[id].skipped : all_[id].refused) = true;
    }
    // Queued and not answered yet.
    long Pending() const {
        std::lock_guard lock(mu_);
        return static_cast<long>(std::count_if(all_.begin(), all_.end(), [](const auto& kv) {
            return !kv.second.skipped && !kv.second.refused && !kv.second.answered;
        }));
    }
    std::unordered_map<std::string, Entry> All() const {
        std::lock_guard lock(mu_);
        return all_;
    }
    long AnsweredTwice() const {
        std::lock_guard lock(mu_);
        return twice_;
    }
    // The most frequent failure texts, to stderr.
    void PrintFailures(const char* scenario) const {
        std::lock_guard lock(mu_);
        std::vector<std::pair<long, std::string>> byCount;
        for (const auto& [text, n] : texts_) byCount.emplace_back(n, text);
        std::sort(byCount.rbegin(), byCount.rend());
        for (std::size_t i = 0; i < std::min<std::size_t>(byCount.size(), 6); ++i) {
            std::fprintf(stderr, "%s failure x%ld: %s\n", scenario, byCount[i].first, byCount[i].second.c_str());
        }
    }

private:
    void answered(const std::string& id, const Result<rmq::SendResult>& r) {
        const auto now = Clock::now();
        std::lock_guard lock(mu_);
        Entry& e = all_[id];
        twice_ += e.answered;
        e.answered = true;
        e.ok = r.has_value();
        if (e.ok) {
            e.lagMs = std::chrono::duration<double, std::milli>(now - e.queued).count();
        } else {
            e.mayBeStored = r.error().message.find("may be stored") != std::string::npos;
            texts_[r.error().message] += 1;
        }
    }

    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> all_;  // guarded by mu_
    std::map<std::string, long> texts_;           // guarded by mu_: failure texts
    long twice_ = 0;                              // guarded by mu_
};

// A run's outcomes against the broker's record, for the messages of one group.
struct Tally {
    long made = 0, skipped = 0, stored = 0, storedInWindow = 0, copies = 0, ok = 0, okNotStored = 0;
    long failedStored = 0, failedNotStored = 0, mayBeStored = 0, lost = 0;
    std::vector<double> lagsMs;  // of the successes, sorted

    double Lag(double p) const {
        if (lagsMs.empty()) return 0;
        return lagsMs[static_cast<std::size_t>(p * static_cast<double>(lagsMs.size() - 1))];
    }
};

// What the broker received of one message: how many times, and first when (seconds since the
// epoch).
struct Arrival {
    int times = 0;
    double firstAt = 0;
};

std::map<std::string, Arrival> arrivals(const std::vector<nlohmann::json>& messages) {
    std::map<std::string, Arrival> out;
    for (const auto& m : messages) {
        auto id = messageId(m);
        if (id.empty()) continue;
        Arrival& a = out[id];
        if (a.times++ == 0) a.firstAt = m.value("at", 0.0);
    }
    return out;
}

double epochSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

template <class Of>
Tally tally(const std::unordered_map<std::string, Outcomes::Entry>& outcomes,
            const std::map<std::string, Arrival>& received, double windowEnd, Of of) {
    Tally t;
    for (const auto& [id, e] : outcomes) {
        if (!of(id)) continue;
        const auto got = received.find(id);
        const bool stored = got != received.end();
        t.made += 1;
        t.skipped += e.skipped || e.refused;
        t.stored += stored;
        t.storedInWindow += stored && got->second.firstAt <= windowEnd;
        t.copies += stored ? got->second.times - 1 : 0;
        if (e.answered && e.ok) {
            t.ok += 1;
            t.okNotStored += !stored;
            t.lagsMs.push_back(e.lagMs);
        } else if (e.answered) {
            (stored ? t.failedStored : t.failedNotStored) += 1;
            t.mayBeStored += e.mayBeStored;
        } else if (!e.skipped && !e.refused && !stored) {
            t.lost += 1;
        }
    }
    std::sort(t.lagsMs.begin(), t.lagsMs.end());
    return t;
}

void countTally(benchmark::State& state, const Tally& t, const std::string& prefix) {
    auto set = [&](const char* name, double v) { state.counters[prefix + name] = v; };
    set("made", static_cast<double>(t.made));
    set("stored", static_cast<double>(t.stored));
    set("stored_in_window", static_cast<double>(t.storedInWindow));
    set("copies", static_cast<double>(t.copies));
    set("ok", static_cast<double>(t.ok));
    set("ok_not_stored", static_cast<double>(t.okNotStored));
    set("failed_stored", static_cast<double>(t.failedStored));
    set("failed_not_stored", static_cast<double>(t.failedNotStored));
    set("failed_may_be_stored", static_cast<double>(t.mayBeStored));
    set("lost", static_cast<double>(t.lost));
    set("lag_p50_ms", t.Lag(0.50));
    set("lag_p99_ms", t.Lag(0.99));
    set("lag_max_ms", t.Lag(1.0));
}

bool isLarge(const std::string& id) { return id.rfind("big#", 0) == 0; }

// What a run leaves to count.
struct Record {
    std::unordered_map<std::string, Outcomes::Entry> outcomes;
    std::vector<nlohmann::json> messages;  // the broker's, in arrival order
    std::map<std::string, Arrival> received;  // of messages, by id
    double windowEnd = 0;                      // seconds since the epoch
    long dropped = 0, answeredTwice = 0;
    int connections = 0;
};

// The end of a run, called at the window's end: what is queued gets up to `wait` to be
// answered or dropped, the queue is turned off, and the broker reads what reached it (until
// its record stops growing).
Record finish(RocketMqPeer& peer, const Outcomes& outcomes, const DropCount& drops, long drops0,
              std::chrono::milliseconds wait) {
    const double windowEnd = epochSeconds();
    auto dropped = [&] { return drops.Total() - drops0; };
    ranvex::testing::WaitFor([&] { return outcomes.Pending() <= dropped(); }, wait, 100ms);
    (void)initialize::LoadSysConfig(systemConfig(""));
    ranvex::testing::WaitFor([&] { return outcomes.Pending() <= dropped(); }, 10s, 100ms);
    Record r;
    std::size_t seen = 0;
    int still = 0;
    const auto until = Clock::now() + 60s;
    while (still < 2 && Clock::now() < until) {
        std::this_thread::sleep_for(1s);
        r.messages = peer.Messages();
        still = r.messages.size() == seen ? still + 1 : 0;
        seen = r.messages.size();
    }
    r.received = arrivals(r.messages);
    r.windowEnd = windowEnd;
    r.outcomes = outcomes.All();
    r.dropped = dropped();
    r.answeredTwice = outcomes.AnsweredTwice();
    r.connections = peer.Connections("broker-a");
    return r;
}

// The counters of every run: all messages, and drops, order, repeats of answers.
void countRun(benchmark::State& state, const Record& r) {
    const Tally all = tally(r.outcomes, r.received, r.windowEnd, [](const std::string&) { return true; });
    countTally(state, all, "");
    state.counters["skipped"] = static_cast<double>(all.skipped);
    state.counters["dropped"] = static_cast<double>(r.dropped);
    state.counters["order_faults"] = static_cast<double>(orderFaults(r.messages).first);
    state.counters["answered_twice"] = static_cast<double>(r.answeredTwice);
}

// The callbacks of pushMessages and pushLargeMessages for outcomes.
auto doneFor(Outcomes& outcomes) {
    return [&outcomes](const std::string& id, Clock::time_point queued) { return outcomes.For(id, queued); };
}
auto pushedTo(Outcomes& outcomes) {
    return [&outcomes](const std::string& id, const Result<bool>& r) { outcomes.Pushed(id, r); };
}

nlohmann::json slowLink(int delayMs, int readBytes, int readEveryMs) {
    auto config = brokerConfig("ok", delayMs, true);
    config["brokers"][0]["readBytes"] = readBytes;
    config["brokers"][0]["readEveryMs"] = readEveryMs;
    return config;
}

// kOrdinaryDevices devices at one message a second and device "big" at one large message a
// second, for `window`, to a broker started with `broker`; false when it did not start.
bool largeBesideOrdinary(const nlohmann::json& broker, Clock::duration window, Record& out, const char* scenario) {
    auto drops = installDropCount();
    RocketMqPeer peer;
    if (!peer.Start(broker) || !initialize::LoadSysConfig(systemConfig(peer.NameServerList()))) return false;
    auto outcomes = std::make_shared<Outcomes>();
    std::thread big([&] { (void)pushLargeMessages(window, doneFor(*outcomes)); });
    (void)pushMessages(window, kOrdinaryDevices, kOrdinaryDevices, doneFor(*outcomes), pushedTo(*outcomes));
    big.join();
    out = finish(peer, *outcomes, *drops, 0, 30s);
    outcomes->PrintFailures(scenario);
    return true;
}

// One run of largeBesideOrdinary for W s (the benchmark's argument), counted by group.
void runLargeBesideOrdinary(benchmark::State& state, const nlohmann::json& broker, const char* scenario) {
    const auto window = std::chrono::seconds(state.range(0));
    for (auto _ : state) {
        Record r;
        if (!largeBesideOrdinary(broker, window, r, scenario)) {
            state.SkipWithError("broker or producer did not start");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(window).count());
        countRun(state, r);
        countTally(state, tally(r.outcomes, r.received, r.windowEnd, isLarge), "large_");
        const auto ordinary = [](const std::string& id) { return !isLarge(id); };
        countTally(state, tally(r.outcomes, r.received, r.windowEnd, ordinary), "ord_");
        state.counters["connections"] = r.connections;
    }
}

void BM_SlowLinkLargeFrames(benchmark::State& state) {
    runLargeBesideOrdinary(state, slowLink(0, 65536, 200), "SlowLinkLargeFrames");
}
BENCHMARK(BM_SlowLinkLargeFrames)
    ->ArgName("window_s")->Arg(30)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The slow link's load against a broker that takes every byte into a buffer of 8 MB and reads
// its frames from there 64 KB every 200 ms: nothing waits on the producer's side.
void BM_BufferedSlowLinkLargeFrames(benchmark::State& state) {
    auto config = slowLink(0, 65536, 200);
    config["brokers"][0]["receiveBuffer"] = 8 << 20;
    config["brokers"][0]["dropOnReset"] = state.range(1) != 0;
    runLargeBesideOrdinary(state, config, "BufferedSlowLinkLargeFrames");
}
BENCHMARK(BM_BufferedSlowLinkLargeFrames)
    ->ArgNames({"window_s", "drop_on_reset"})->Args({30, 0})->Args({30, 1})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// kOrdinaryDevices devices at one message a second for W s against a broker that takes every
// byte into a buffer of 8 MB and stops reading for P ms three times, at 10, 25 and 40 s.
void BM_PausingBroker(benchmark::State& state) {
    const auto window = std::chrono::seconds(state.range(0));
    const int pauseMs = static_cast<int>(state.range(1));
    auto drops = installDropCount();
    for (auto _ : state) {
        auto config = brokerConfig("ok", 0, true);
        config["brokers"][0]["receiveBuffer"] = 8 << 20;
        config["brokers"][0]["dropOnReset"] = state.range(2) != 0;
        RocketMqPeer peer;
        if (!peer.Start(config) || !initialize::LoadSysConfig(systemConfig(peer.NameServerList()))) {
            state.SkipWithError("broker or producer did not start");
            return;
        }
        auto outcomes = std::make_shared<Outcomes>();
        const auto began = Clock::now();
        std::thread pauser([&] {
            for (int at : {10, 25, 40}) {
                std::this_thread::sleep_until(began + std::chrono::seconds(at));
                if (began + std::chrono::seconds(at) < began + window) {
                    (void)peer.Command("pause broker-a " + std::to_string(pauseMs));
                }
            }
        });
        (void)pushMessages(window, kOrdinaryDevices, kOrdinaryDevices, doneFor(*outcomes), pushedTo(*outcomes));
        pauser.join();
        const Record r = finish(peer, *outcomes, *drops, 0, 30s);
        outcomes->PrintFailures("PausingBroker");
        state.SetIterationTime(std::chrono::duration<double>(window).count());
        countRun(state, r);
        state.counters["connections"] = r.connections;
    }
}
BENCHMARK(BM_PausingBroker)
    ->ArgNames({"window_s", "pause_ms", "drop_on_reset"})->Args({60, 8000, 0})->Args({60, 8000, 1})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_HeavyDeviceFarBroker(benchmark::State& state) {
    runLargeBesideOrdinary(state, slowLink(1000, 65536, 60), "HeavyDeviceFarBroker");
}
BENCHMARK(BM_HeavyDeviceFarBroker)
    ->ArgName("window_s")->Arg(60)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Save i (from 1) of BM_TopicChangingSaves.
models::config::SystemConfig changingSave(int i, bool queueOff, const std::string& nameServers) {
    if (queueOff) return systemConfig(i % 2 == 1 ? "" : nameServers);
    return systemConfig(nameServers, i % 2 == 1 ? "T2" : "T");
}

void BM_TopicChangingSaves(benchmark::State& state) {
    const int saves = static_cast<int>(state.range(0));
    const int answerMs = static_cast<int>(state.range(1));
    const bool queueOff = state.range(2) != 0;
    auto drops = installDropCount();
    for (auto _ : state) {
        auto config = brokerConfig("ok", answerMs, true);
        config["topics"]["T2"] = config["topics"]["T"];
        RocketMqPeer peer;
        if (!peer.Start(config) || !initialize::LoadSysConfig(systemConfig(peer.NameServerList()))) {
            state.SkipWithError("broker or producer did not start");
            return;
        }
        auto outcomes = std::make_shared<Outcomes>();
        const long drops0 = drops->Total();
        double saveMsMax = 0;
        std::thread saver([&] {
            std::this_thread::sleep_for(1s);
            for (int i = 1; i <= saves; ++i) {
                const auto s0 = Clock::now();
                (void)initialize::LoadSysConfig(changingSave(i, queueOff, peer.NameServerList()));
                saveMsMax = std::max(saveMsMax, std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
                std::this_thread::sleep_for(1s);
            }
        });
        const auto window = 2s + saves * 1s;
        (void)pushMessages(window, kOrdinaryDevices, kOrdinaryDevices, doneFor(*outcomes), pushedTo(*outcomes));
        saver.join();
        const Record r = finish(peer, *outcomes, *drops, drops0, 30s);
        outcomes->PrintFailures("TopicChangingSaves");
        state.SetIterationTime(std::chrono::duration<double>(window).count());
        countRun(state, r);
        state.counters["save_ms_max"] = saveMsMax;
    }
}
BENCHMARK(BM_TopicChangingSaves)
    ->ArgNames({"saves", "answer_ms", "queue_off"})->Args({10, 1000, 0})->Args({10, 1000, 1})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
