// 1,000 devices, each making one data message a second (1,000 messages/s in all, evenly
// spread), queued by the devices' own path (global::SendDeviceData, order key = device code)
// on the producer that the system configuration makes (initialize::LoadSysConfig), sending to
// the test broker (tests/peers/rocketmq/peer.py) on loopback.
//
// BM_SlowBroker/D/W: the broker answers every send D ms after it came, for a window of W s.
// Counted: messages made, answered with success, failed, dropped by the producer (its log
// lines), the lag from queueing to the success answer, the order of each device's messages as
// the broker read them, and what was still unsent at the end of the window.
//
// BM_FarBroker/D/W: 1,000 devices making two messages a second each (2,000 messages/s), the
// broker answering every send D ms after it came (answers pipelined on the connection), for
// a window of W s. Counted as for BM_SlowBroker, plus: the messages the broker received
// (alone or in batches) over those made, the lag in round trips, how many sends carried
// them, and this process's CPU time over the window per 1,000 messages made (the broker is a
// process of its own).
//
// BM_SavesWhilePushing/N/D/G: the same 2,000 messages/s to a broker answering D ms after each
// send came while the system configuration is saved N times with the same settings, G ms
// apart. Counted: the pushes that found no producer (skipped) or were refused, what the broker
// received over what was made, the copies it received, the drops, the order.
//
// BM_LargeMessageBesideOthers/D/W: BM_FarBroker's load plus one device whose message is about
// 1.08 MB, once a second. Counted: how many of the large messages were answered within the
// window, their lag, and the small ones' lag.
//
// BM_OutageThenSave/W: the broker accepts connections and answers nothing for W s; then the
// system configuration is saved with the name servers of a healthy broker, the topic kept.
// Counted: the process's resident memory over the outage, what was dropped or failed, and
// what the healthy broker got after the save, in each device's order. "unsent_at_save" also
// holds the drops of the last 5 s, which the producer logs only once per 5 s.
//
// BM_PushCpu/N/S: N devices making 1.2 messages a second each (3,600 a second from 3,000), to a
// broker that is silent (S = 1: it takes connections and answers nothing, so the queue sits at
// its bound and each push drops a message) or answers at once (S = 0). After 15 s, in which a
// silent broker's queue fills, this process's CPU over 30 s, in cores, and the drops a second
// as the producer logged them (a line every 5 s).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "device_load.h"
#include "global/mq.h"
#include "initialize/system_config.h"
#include "peers/rocketmq/peer_process.h"
#include "process_cpu.h"
#include "support/wait_for.h"

namespace {

using namespace ranvex;
using namespace ranvex::bench;
using namespace std::chrono_literals;

long residentKb() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_SlowBroker(benchmark::State& state) {
    const int delayMs = static_cast<int>(state.range(0));
    const auto window = std::chrono::seconds(state.range(1));
    auto drops = installDropCount();
    for (auto _ : state) {
        RocketMqPeer peer;
        if (!startBroker(peer, delayMs)) {
            state.SkipWithError("broker or producer did not start");
            return;
        }
        Answers answers;
        const auto t0 = Clock::now();
        const long made = makeMessages(window, answers);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const long okAtEnd = answers.ok.load();
        const long unsentAtEnd = made - okAtEnd - answers.failed.load() - drops->full.load();
        // What waits is sent out (or dropped at the shutdown after 30 s).
        ranvex::testing::WaitFor([&] { return answers.ok + answers.failed + drops->full >= made; }, 30s, 10ms);
        (void)initialize::LoadSysConfig(systemConfig(""));
        state.SetIterationTime(seconds);
        const auto [faults, frames] = orderFaults(peer);
        state.counters["made_per_s"] = static_cast<double>(made) / seconds;
        state.counters["sent_per_s_in_window"] = static_cast<double>(okAtEnd) / seconds;
        state.counters["unsent_at_window_end"] = static_cast<double>(unsentAtEnd);
        state.counters["dropped_full"] = static_cast<double>(drops->full.load());
        state.counters["dropped_at_shutdown"] = static_cast<double>(drops->atShutdown.load());
        state.counters["failed"] = static_cast<double>(answers.failed.load());
        state.counters["lag_p50_ms"] = answers.PercentileMs(0.50);
        state.counters["lag_p99_ms"] = answers.PercentileMs(0.99);
        state.counters["lag_max_ms"] = static_cast<double>(answers.maxLagUs.load()) / 1000.0;
        state.counters["order_faults"] = static_cast<double>(faults);
        state.counters["broker_frames"] = static_cast<double>(frames);
    }
}
BENCHMARK(BM_SlowBroker)
    ->ArgNames({"answer_ms", "window_s"})
    ->Args({0, 60})->Args({20, 60})->Args({50, 60})->Args({100, 60})->Args({200, 60})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_FarBroker(benchmark::State& state) {
    const int delayMs = static_cast<int>(state.range(0));
    const auto window = std::chrono::seconds(state.range(1));
    constexpr int kRate = 2 * kDevices;
    auto drops = installDropCount();
    for (auto _ : state) {
        RocketMqPeer peer;
        if (!startBroker(peer, delayMs)) {
            state.SkipWithError("broker or producer did not start");
            return;
        }
        Answers answers;
        const long full0 = drops->full.load(), shut0 = drops->atShutdown.load();
        const double cpu0 = processCpuMs();
        const auto t0 = Clock::now();
        const long made = makeMessages(window, answers, kRate);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpuMs = processCpuMs() - cpu0;
        const long okAtEnd = answers.ok.load();
        ranvex::testing::WaitFor([&] { return answers.ok + answers.failed + drops->full - full0 >= made; }, 60s, 10ms);
        (void)initialize::LoadSysConfig(systemConfig(""));
        state.SetIterationTime(seconds);
        const auto [faults, received] = orderFaults(peer);
        const std::size_t distinct = distinctReceived(peer);
        const double rtt = std::max(delayMs, 1);
        state.counters["made_per_s"] = static_cast<double>(made) / seconds;
        state.counters["answered_per_s_in_window"] = static_cast<double>(okAtEnd) / seconds;
        state.counters["received_over_made"] = static_cast<double>(distinct) / static_cast<double>(made);
        state.counters["received_repeats"] = static_cast<double>(received - static_cast<long>(distinct));
        state.counters["dropped_full"] = static_cast<double>(drops->full.load() - full0);
        state.counters["dropped_at_shutdown"] = static_cast<double>(drops->atShutdown.load() - shut0);
        state.counters["failed"] = static_cast<double>(answers.failed.load());
        state.counters["lag_p50_ms"] = answers.PercentileMs(0.50);
        state.counters["lag_p99_ms"] = answers.PercentileMs(0.99);
        state.counters["lag_max_ms"] = static_cast<double>(answers.maxLagUs.load()) / 1000.0;
        state.counters["lag_p99_rtt"] = answers.PercentileMs(0.99) / rtt;
        state.counters["lag_max_rtt"] = static_cast<double>(answers.maxLagUs.load()) / 1000.0 / rtt;
        state.counters["order_faults"] = static_cast<double>(faults);
        state.counters["sends"] = static_cast<double>(peer.FramesWithCode(10).size() + peer.FramesWithCode(320).size());
        state.counters["batches"] = static_cast<double>(peer.FramesWithCode(320).size());
        state.counters["cpu_ms_per_1000"] = cpuMs * 1000.0 / static_cast<double>(made);
    }
}
BENCHMARK(BM_FarBroker)
    ->ArgNames({"answer_ms", "window_s"})
    ->Args({0, 30})->Args({100, 30})->Args({500, 30})->Args({1000, 30})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_SavesWhilePushing(benchmark::State& state) {
    const int saves = static_cast<int>(state.range(0));
    const int answerMs = static_cast<int>(state.range(1));
    const auto gap = std::chrono::milliseconds(state.range(2));
    auto drops = installDropCount();
    for (auto _ : state) {
        RocketMqPeer peer;
        if (!startBroker(peer, answerMs)) {
            state.SkipWithError("broker or producer did not start");
            return;
        }
        Answers answers;
        const long full0 = drops->full.load(), shut0 = drops->atShutdown.load();
        double saveMsMax = 0;
        std::thread saver([&] {
            std::this_thread::sleep_for(1s);
            for (int i = 0; i < saves; ++i) {
                const auto s0 = Clock::now();
                (void)initialize::LoadSysConfig(systemConfig(peer.NameServerList()));
                saveMsMax = std::max(saveMsMax, std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
                std::this_thread::sleep_for(gap);
            }
        });
        const auto window = 2s + saves * gap;
        const long made = makeMessages(window, answers, 2 * kDevices);
        saver.join();
        ranvex::testing::WaitFor(
            [&] { return answers.ok + answers.failed + answers.skipped + answers.refused >= made; }, 60s, 10ms);
        (void)initialize::LoadSysConfig(systemConfig(""));
        state.SetIterationTime(std::chrono::duration<double>(window).count());
        const auto [faults, received] = orderFaults(peer);
        const std::size_t distinct = distinctReceived(peer);
        state.counters["made"] = static_cast<double>(made);
        state.counters["skipped"] = static_cast<double>(answers.skipped.load());
        state.counters["refused"] = static_cast<double>(answers.refused.load());
        state.counters["failed"] = static_cast<double>(answers.failed.load());
        state.counters["received_over_made"] = static_cast<double>(distinct) / static_cast<double>(made);
        state.counters["received_repeats"] = static_cast<double>(received - static_cast<long>(distinct));
        state.counters["dropped_full"] = static_cast<double>(drops->full.load() - full0);
        state.counters["dropped_at_shutdown"] = static_cast<double>(drops->atShutdown.load() - shut0);
        state.counters["order_faults"] = static_cast<double>(faults);
        state.counters["save_ms_max"] = saveMsMax;
    }
}
BENCHMARK(BM_SavesWhilePushing)
    ->ArgNames({"saves", "answer_ms", "gap_ms"})->Args({20, 0, 500})->Args({20, 200, 250})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One device whose message is about 1.08 MB (3,000 points with long codes) once a second,
// beside the 1,000 devices of BM_FarBroker, the broker answering D ms after each send came.
void BM_LargeMessageBesideOthers(benchmark::State& state) {
    const int delayMs = static_cast<int>(state.range(0));
    const auto window = std::chrono::seconds(state.range(1));
    auto drops = installDropCount();
    for (auto _ : state) {
        RocketMqPeer peer;
        if (!peer.Start(brokerConfig("ok", delayMs, false)) ||
            !initialize::LoadSysConfig(systemConfig(peer.NameServerList()))) {
            state.SkipWithError("broker or producer did not start");
            return;
        }
        Answers small, large;
        const long full0 = drops->full.load();
        std::atomic<long> largeMade{0};
        std::thread big([&] {
            largeMade = pushLargeMessages(window, [&large](const std::string&, Clock::time_point queued) {
                return [&large, queued](const Result<platform::rocketmq::SendResult>& r) {
                    large.Add(queued, r.has_value());
                };
            });
        });
        const long made = makeMessages(window, small, 2 * kDevices);
        big.join();
        ranvex::testing::WaitFor([&] { return small.ok + small.failed >= made; }, 60s, 10ms);
        const long largeAnswered = large.ok.load();
        (void)initialize::LoadSysConfig(systemConfig(""));
        state.SetIterationTime(std::chrono::duration<double>(window).count());
        state.counters["large_made"] = static_cast<double>(largeMade.load());
        state.counters["large_delivered_in_window"] = static_cast<double>(largeAnswered);
        state.counters["large_failed"] = static_cast<double>(large.failed.load());
        state.counters["large_lag_p50_ms"] = large.PercentileMs(0.50);
        state.counters["large_lag_max_ms"] = static_cast<double>(large.maxLagUs.load()) / 1000.0;
        state.counters["small_lag_p99_ms"] = small.PercentileMs(0.99);
        state.counters["small_failed"] = static_cast<double>(small.failed.load());
        state.counters["dropped_full"] = static_cast<double>(drops->full.load() - full0);
    }
}
BENCHMARK(BM_LargeMessageBesideOthers)
    ->ArgNames({"answer_ms", "window_s"})->Args({0, 30})->Args({1000, 45})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_PushCpu(benchmark::State& state) {
    const int devices = static_cast<int>(state.range(0));
    const bool silent = state.range(1) != 0;
    const int rate = devices * 6 / 5;
    constexpr auto kFill = 15s, kWindow = 30s;
    auto drops = installDropCount();
    for (auto _ : state) {
        RocketMqPeer peer;
        if (!peer.Start(brokerConfig(silent ? "silent" : "ok", 0, false)) ||
            !initialize::LoadSysConfig(systemConfig(peer.NameServerList()))) {
            state.SkipWithError("broker or producer did not start");
            return;
        }
        const auto noOutcome = [](const std::string&, Clock::time_point) { return nullptr; };
        const auto ignored = [](const std::string&, const Result<bool>&) {};
        pushMessages(kFill, rate, devices, noOutcome, ignored);
        const long full0 = drops->full.load();
        const double cpu0 = processCpuMs();
        const auto t0 = Clock::now();
        const long made = pushMessages(kWindow, rate, devices, noOutcome, ignored);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const double cpuMs = processCpuMs() - cpu0;
        const long dropped = drops->full.load() - full0;
        (void)initialize::LoadSysConfig(systemConfig(""));
        state.SetIterationTime(seconds);
        state.counters["made_per_s"] = static_cast<double>(made) / seconds;
        state.counters["cores"] = cpuMs / 1000.0 / seconds;
        state.counters["dropped_per_s"] = static_cast<double>(dropped) / seconds;
    }
}
BENCHMARK(BM_PushCpu)
    ->ArgNames({"devices", "silent"})
    ->Args({1000, 1})->Args({1000, 0})->Args({3000, 1})->Args({3000, 0})
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_OutageThenSave(benchmark::State& state) {
    const auto window = std::chrono::seconds(state.range(0));
    auto drops = installDropCount();
    for (auto _ : state) {
        RocketMqPeer silent, healthy;
        if (!silent.Start(brokerConfig("silent", 0, false)) || !healthy.Start(brokerConfig("ok", 0, true)) ||
            !initialize::LoadSysConfig(systemConfig(silent.NameServerList()))) {
            state.SkipWithError("brokers or producer did not start");
            return;
        }
        Answers answers;
        const long rss0 = residentKb();
        std::atomic<bool> sampling{true};
        std::atomic<long> rssPeak{rss0}, rssMid{0};
        std::thread sampler([&] {
            const auto t0 = Clock::now();
            while (sampling.load()) {
                const long now = residentKb();
                rssPeak = std::max(rssPeak.load(), now);
                if (rssMid == 0 && Clock::now() - t0 >= window / 2) rssMid = now;
                std::this_thread::sleep_for(250ms);
            }
        });
        const auto t0 = Clock::now();
        const long made = makeMessages(window, answers);
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        const long rssEnd = residentKb();
        const long failedInOutage = answers.failed.load(), droppedInOutage = drops->full.load();
        const long atSave = made - answers.ok.load() - failedInOutage - droppedInOutage;
        const auto s0 = Clock::now();
        (void)initialize::LoadSysConfig(systemConfig(healthy.NameServerList()));
        const double saveMs = std::chrono::duration<double, std::milli>(Clock::now() - s0).count();
        ranvex::testing::WaitFor([&] { return answers.ok + answers.failed + drops->full + drops->atShutdown >= made; }, 60s,
                                 10ms);
        sampling = false;
        sampler.join();
        (void)initialize::LoadSysConfig(systemConfig(""));
        state.SetIterationTime(seconds);
        const auto [faults, frames] = orderFaults(healthy);
        state.counters["made"] = static_cast<double>(made);
        state.counters["failed_in_outage"] = static_cast<double>(failedInOutage);
        state.counters["dropped_full"] = static_cast<double>(droppedInOutage);
        state.counters["unsent_at_save"] = static_cast<double>(atSave);
        state.counters["save_ms"] = saveMs;
        // After the save: dropped by the shutdown of the old producer, and past the bound of
        // the new one when more was handed over than it lets wait.
        state.counters["dropped_at_save"] = static_cast<double>(drops->atShutdown.load());
        state.counters["dropped_full_after_save"] = static_cast<double>(drops->full.load() - droppedInOutage);
        state.counters["sent_after_save"] = static_cast<double>(answers.ok.load());
        state.counters["failed_after_save"] = static_cast<double>(answers.failed.load() - failedInOutage);
        state.counters["unaccounted"] = static_cast<double>(made - answers.ok.load() - answers.failed.load() -
                                                            drops->full.load() - drops->atShutdown.load());
        state.counters["order_faults"] = static_cast<double>(faults);
        state.counters["healthy_broker_frames"] = static_cast<double>(frames);
        state.counters["rss_start_mb"] = static_cast<double>(rss0) / 1024.0;
        state.counters["rss_peak_mb"] = static_cast<double>(rssPeak.load()) / 1024.0;
        state.counters["rss_half_outage_mb"] = static_cast<double>(rssMid.load()) / 1024.0;
        state.counters["rss_end_of_outage_mb"] = static_cast<double>(rssEnd) / 1024.0;
    }
}
BENCHMARK(BM_OutageThenSave)
    ->ArgName("outage_s")->Arg(300)
    ->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
