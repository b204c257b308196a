// Synchronous sends of one producer to the test broker on loopback: throughput with one and
// with eight sending threads, and the latency of one send. Queued sends of 1,000 devices'
// messages through the producer against a broker that answers 1 ms late, with this process's
// CPU time per 1,000 of them (the broker is a process of its own).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "peers/rocketmq/peer_process.h"
#include "platform/rocketmq/producer.h"
#include "process_cpu.h"

namespace {

namespace mq = ranvex::platform::rocketmq;

constexpr const char* kTopic = "bench_topic";

// The broker process and a started producer, shared by every benchmark of the run.
struct Broker {
    ranvex::testing::RocketMqPeer peer;
    std::shared_ptr<mq::Producer> producer;
    std::string error;

    explicit Broker(int delayMs = 0) {
        if (!peer.Start({{"record", "/dev/null"},
                         {"brokers", {{{"name", "broker-a"}, {"mode", "ok"}, {"delayMs", delayMs}}}},
                         {"topics", {{kTopic, {{{"broker", "broker-a"}, {"writeQueueNums", 4}}}}}}})) {
            error = "broker did not start";
            return;
        }
        mq::ProducerOptions options;
        options.nameServers = peer.NameServers();
        options.groupName = "bench_group";
        auto made = mq::NewProducer(options);
        if (!made) {
            error = made.error().message;
            return;
        }
        producer = *made;
        if (auto started = producer->Start(); !started) error = started.error().message;
    }

    ~Broker() {
        if (producer) producer->Shutdown();
    }
};

Broker& broker() {
    static Broker b;
    return b;
}

Broker& slowBroker() {
    static Broker b(1);
    return b;
}

mq::Message message() {
    mq::Message m;
    m.topic = kTopic;
    m.body = std::string(200, 'x');
    m.properties = {{"KEYS", "bench"}};
    return m;
}

void BM_SendSync(benchmark::State& state) {
    Broker& b = broker();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    const mq::Message m = message();
    for (auto _ : state) {
        auto r = b.producer->SendSync(m);
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendSync)->Threads(1)->Threads(8)->UseRealTime();

// Median and 99th percentile of single sends, one at a time.
void BM_SendSyncLatency(benchmark::State& state) {
    Broker& b = broker();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    const mq::Message m = message();
    std::vector<double> micros;
    micros.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = b.producer->SendSync(m);
        const auto t1 = std::chrono::steady_clock::now();
        if (!r) {
            state.SkipWithError(r.error().message.c_str());
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_SendSyncLatency)->Iterations(5000)->UseRealTime();

// Batches of 2,000 queued messages keyed by 1,000 device codes through one producer; the
// broker answers each send 1 ms after it came. An iteration ends when every message of its
// batch was answered.
void BM_QueuedSends1msBroker(benchmark::State& state) {
    Broker& b = slowBroker();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    mq::ProducerOptions options;
    options.nameServers = b.peer.NameServers();
    options.groupName = "bench_queued";
    auto made = mq::NewProducer(options);
    if (!made || !(*made)->Start()) {
        state.SkipWithError("producer did not start");
        return;
    }
    auto producer = *made;
    constexpr int kBatch = 2000, kDevices = 1000;
    std::vector<std::string> keys;
    for (int d = 0; d < kDevices; ++d) keys.push_back("dev-" + std::to_string(d));
    std::mutex mu;
    std::condition_variable cv;
    long answered = 0, failed = 0;  // guarded by mu
    const mq::Message m = message();
    // The route lookup and the connection are made before the clock runs.
    (void)producer->SendSync(m);
    const double cpu0 = ranvex::bench::processCpuMs();
    for (auto _ : state) {
        const long goal = answered + kBatch;
        for (int i = 0; i < kBatch; ++i) {
            mq::Message copy = m;
            (void)producer->Enqueue(std::move(copy), keys[static_cast<std::size_t>(i % kDevices)],
                                    [&](const ranvex::Result<mq::SendResult>& r) {
                                        std::lock_guard lock(mu);
                                        ++answered;
                                        if (!r) ++failed;
                                        cv.notify_all();
                                    });
        }
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered >= goal; })) {
            state.SkipWithError("messages not answered within 60 s");
            break;
        }
    }
    const double cpuMs = ranvex::bench::processCpuMs() - cpu0;
    producer->Shutdown();
    state.counters["cpu_ms_per_1000"] = cpuMs * 1000.0 / static_cast<double>(state.iterations() * kBatch);
    std::lock_guard lock(mu);
    if (failed > 0) state.SkipWithError((std::to_string(failed) + " sends failed").c_str());
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueuedSends1msBroker)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
