// Synchronous sends of one producer to the test broker on loopback: throughput with one and
// with eight sending threads, and the latency of one send. Queued sends of 1,000 devices'
// messages through the producer's sender threads against a broker that answers 1 ms late.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "platform/rocketmq/producer.h"

namespace {

namespace mq = ranvex::platform::rocketmq;

constexpr const char* kTopic = "bench_topic";

// The broker process and a started producer, shared by every benchmark of the run.
struct Broker {
    pid_t pid = -1;
    int stdinFd = -1;
    std::vector<std::string> nameServers;
    std::shared_ptr<mq::Producer> producer;
    std::string error;

    explicit Broker(int delayMs = 0) {
        const auto dir = std::filesystem::temp_directory_path() /
                         ("rocketmq_bench_" + std::to_string(getpid()) + "_" + std::to_string(delayMs));
        std::filesystem::create_directories(dir);
        const auto cfg = (dir / "config.json").string();
        nlohmann::json config = {
            {"record", "/dev/null"},
            {"brokers", {{{"name", "broker-a"}, {"mode", "ok"}, {"delayMs", delayMs}}}},
            {"topics", {{kTopic, {{{"broker", "broker-a"}, {"writeQueueNums", 4}}}}}},
        };
        std::ofstream(cfg) << config.dump();
        const std::string script = std::string(RANVEX_PEER_DIR) + "/rocketmq/peer.py";
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) {
            error = "pipe";
            return;
        }
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl("/usr/bin/python3", "python3", script.c_str(), cfg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdinFd = in[1];
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[512];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        auto ports = nlohmann::json::parse(line, nullptr, false);
        if (ports.is_discarded()) {
            error = "broker did not start";
            return;
        }
        for (int port : ports["nameServers"]) nameServers.push_back("127.0.0.1:" + std::to_string(port));
        mq::ProducerOptions options;
        options.nameServers = nameServers;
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
        if (stdinFd >= 0) close(stdinFd);  // the peer serves until its input closes
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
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

// Batches of 2,000 queued messages keyed by 1,000 device codes through one producer with
// range(0) sender threads; the broker answers each send 1 ms after it came. An iteration
// ends when every message of its batch was answered.
void BM_QueuedSends1msBroker(benchmark::State& state) {
    Broker& b = slowBroker();
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    mq::ProducerOptions options;
    options.nameServers = b.nameServers;
    options.groupName = "bench_queued";
    options.senders = static_cast<std::size_t>(state.range(0));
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
    producer->Shutdown();
    std::lock_guard lock(mu);
    if (failed > 0) state.SkipWithError((std::to_string(failed) + " sends failed").c_str());
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueuedSends1msBroker)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
