// Synchronous sends of one producer to the test broker on loopback: throughput with one and
// with eight sending threads, and the latency of one send.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
    std::shared_ptr<mq::Producer> producer;
    std::string error;

    Broker() {
        const auto dir = std::filesystem::temp_directory_path() / ("rocketmq_bench_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        const auto cfg = (dir / "config.json").string();
        nlohmann::json config = {
            {"record", "/dev/null"},
            {"brokers", {{{"name", "broker-a"}, {"mode", "ok"}}}},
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
        mq::ProducerOptions options;
        for (int port : ports["nameServers"]) options.nameServers.push_back("127.0.0.1:" + std::to_string(port));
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

}  // namespace
