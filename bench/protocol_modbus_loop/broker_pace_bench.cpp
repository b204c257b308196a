// Collection and live pace beside a quick, a slow and a silent message-queue broker.
//
// 20 Modbus TCP devices on one instance (period 500 ms) read from one libmodbus slave
// process; each device pushes its values every 200 ms to its live channel and to the queue,
// and makes its cycle-end push every cycle. The queue is a real producer sending to the
// test broker (tests/peers/rocketmq/peer.py), which answers at once (quick), 1 s after each
// request (slow), or never (silent: connections accepted, nothing answered). Each block runs
// a fresh instance and producer for the window with one broker behaviour; an iteration is
// one block of each, in turn, so a loaded machine slows all three alike. The "synchronous"
// run sends each queue message on the pushing thread itself and waits for the broker, as
// the pushes did before the producer queued them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/logger.h"
#include "global/mq.h"
#include "global/worker_pool.h"
#include "platform/rocketmq/client_logger.h"
#include "protocol/base/engine_hooks.h"
#include "peers/rocketmq/peer_process.h"
#include "protocol/modbus/modbus_instance.h"
#include "slave_process.h"

namespace {

using namespace ranvex;
using namespace std::chrono_literals;
namespace pm = protocol::modbus;
namespace mq = platform::rocketmq;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 20;
constexpr int kPoints = 10;

// Live frames and cycle-end pushes, per device index.
struct Counts {
    std::atomic<long> frames[kDevices] = {};
    std::atomic<long> cycles[kDevices] = {};
    long totalFrames() const {
        long n = 0;
        for (const auto& f : frames) n += f.load();
        return n;
    }
    long totalCycles() const {
        long n = 0;
        for (const auto& c : cycles) n += c.load();
        return n;
    }
};

Counts& counts() {
    static Counts c;
    return c;
}

// Drops the process log (queue send failures are expected here).
struct QuietCore : core::LogCore {
    bool Enabled(core::Level) const override { return false; }
    void Write(const core::Entry&) override {}
};

// Drops the client's lines but sums the messages its queue dropped, when full and when
// its producer was shut down.
struct DropCounter : platform::log::Sink {
    std::atomic<long> full{0}, atShutdown{0};
    void Write(platform::log::Level level, std::string_view m, const mq::LogFields& f) override {
        if (level != platform::log::Level::Error) return;
        for (const auto& [k, v] : f) {
            if (k != "dropped") continue;
            (m == "send queue full, messages dropped from the largest backlogs" ? full : atShutdown) += std::stol(v);
        }
    }
};

std::shared_ptr<DropCounter> dropCounter() {
    static auto c = std::make_shared<DropCounter>();
    return c;
}

void setUpEngine() {
    static bool done = [] {
        core::AppLogger().SetCore(std::make_shared<QuietCore>());
        mq::SetClientLogger(dropCounter());
        if (!global::WorkerPool()) global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(50000));
        protocol::base::SetSendData([](const std::string& code, const std::string& body) {
            const int d = std::stoi(code.substr(4));  // "dev-N"
            counts().frames[d] += 1;
            if (body.rfind("{\"__TIME__\"", 0) == 0 && body.find(',') == std::string::npos) counts().cycles[d] += 1;
        });
        return true;
    }();
    (void)done;
}

std::shared_ptr<pm::ModbusInstance> makeInstance(int port) {
    std::vector<models::config::Point> points;
    for (int i = 0; i < kPoints; ++i) {
        models::config::Point p;
        p.Code = "p" + std::to_string(i);
        p.Name = p.Code;
        p.Function = "03";
        p.Start = i;
        p.Length = 1;
        p.DataType = 2;
        points.push_back(std::move(p));
    }
    pm::ModbusInstance::DeviceList devices;
    for (int d = 0; d < kDevices; ++d) {
        models::config::Device row;
        row.Code = "dev-" + std::to_string(d);
        row.Name = row.Code;
        row.ModelCode = "model-1";
        row.SlaveId = std::to_string(d + 1);
        row.State = 1;
        row.PushType = 1;
        row.PushPeriod = 200;
        row.PushToMq = true;
        devices.push_back(std::make_shared<pm::ModbusDevice>("pi-1", row, 0, points));
    }
    auto in = std::make_shared<pm::ModbusInstance>(std::move(devices));
    in->Code = "pi-1";
    in->Name = "pace";
    in->ModType = "tcp";
    in->Ip = "127.0.0.1";
    in->Port = std::to_string(port);
    in->Timeout = 1000;
    in->Period = 500;
    return in;
}

struct Mode {
    const char* name;
    std::vector<std::string> commands;
};
const Mode kModes[] = {
    {"quick", {"mode broker-a ok", "delay broker-a 0"}},
    {"slow", {"mode broker-a ok", "delay broker-a 1000"}},
    {"silent", {"mode broker-a silent", "delay broker-a 0"}},
};

// "synchronous": each queue message sent on the pushing thread, which waits for the answer.
std::atomic<bool> sendSynchronously{false};
struct SynchronousSends : mq::Producer {
    explicit SynchronousSends(std::shared_ptr<mq::Producer> p) : inner(std::move(p)) {}
    Result<void> Start() override { return {}; }
    Result<mq::SendResult> SendSync(const mq::Message& m) override { return inner->SendSync(m); }
    Result<void> Enqueue(mq::Message m, std::string_view, mq::SendCallback done) override {
        auto sent = inner->SendSync(m);
        if (done) done(sent);
        return {};
    }
    void Shutdown() override { inner->Shutdown(); }
    const std::shared_ptr<mq::Producer> inner;
};

struct Block {
    double frames = 0, cycles = 0, shutdownMs = 0, seconds = 0;
};

// One block: a fresh producer and instance; counts over the window from the end of the
// instance's first full cycle. False (with the reason) when it did not get going.
bool runBlock(testing::RocketMqPeer& peer, int slavePort, const Mode& mode, Clock::duration window, Block& out,
              std::string* why) {
    for (const auto& c : mode.commands) {
        if (!peer.Command(c)) {
            *why = "broker did not take \"" + c + "\"";
            return false;
        }
    }
    mq::ProducerOptions options;
    options.nameServers = peer.NameServers();
    options.groupName = "Kestrom_Ranvex";
    auto made = mq::NewProducer(options);
    if (!made || !(*made)->Start()) {
        *why = "producer did not start";
        return false;
    }
    (void)global::ReplaceMqCodes("C1", "T");
    global::SetMqProducer(sendSynchronously ? std::make_shared<SynchronousSends>(*made) : *made);

    auto in = makeInstance(slavePort);
    auto& c = counts();
    const long base = c.totalCycles();
    std::thread run([in] { in->Run([] {}); });
    // Counted from the end of the first full cycle, or from 5 s on when that takes longer.
    const auto deadline = Clock::now() + 5s;
    while (c.totalCycles() - base < kDevices && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    const bool started = c.totalCycles() > base;
    const long frames0 = c.totalFrames(), cycles0 = c.totalCycles();
    const auto t0 = Clock::now();
    std::this_thread::sleep_until(t0 + window);
    const long frames1 = c.totalFrames(), cycles1 = c.totalCycles();
    const auto t1 = Clock::now();
    in->Stop();
    // Shut down before the join: a synchronous send holding the loop then ends at once.
    const auto s0 = Clock::now();
    if (auto old = global::ReplaceMqCodes("", "")) old->Shutdown();
    out.shutdownMs = std::max(out.shutdownMs, std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
    run.join();
    if (!started) {
        *why = std::string("the instance made no full cycle beside the ") + mode.name + " broker";
        return false;
    }
    out.frames += static_cast<double>(frames1 - frames0) / kDevices;
    out.cycles += static_cast<double>(cycles1 - cycles0) / kDevices;
    out.seconds += std::chrono::duration<double>(t1 - t0).count();
    return true;
}

// Counters are per device (frames) and per instance (cycles) over a window of range(0) ms,
// averaged over the iterations.
void BM_LivePaceBesideBroker(benchmark::State& state, bool synchronous) {
    setUpEngine();
    sendSynchronously = synchronous;
    Slave slave(RANVEX_LOOP_SLAVE, nullptr);
    if (slave.port == 0) {
        state.SkipWithError("slave did not start");
        return;
    }
    // A name server and one broker, switched by lines on its input.
    testing::RocketMqPeer peer;
    if (!peer.Start({{"record", "/dev/null"},
                     {"brokers", {{{"name", "broker-a"}, {"mode", "ok"}}}},
                     {"topics", {{"T", {{{"broker", "broker-a"}, {"writeQueueNums", 4}}}}}}})) {
        state.SkipWithError("broker did not start");
        return;
    }
    const auto window = std::chrono::milliseconds(state.range(0));
    Block blocks[std::size(kModes)];
    const long full0 = dropCounter()->full.load(), atShutdown0 = dropCounter()->atShutdown.load();
    std::string why;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (std::size_t m = 0; m < std::size(kModes); ++m) {
            if (!runBlock(peer, slave.port, kModes[m], window, blocks[m], &why)) {
                state.SkipWithError(why.c_str());
                return;
            }
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    const double n = static_cast<double>(state.iterations());
    for (std::size_t m = 0; m < std::size(kModes); ++m) {
        const std::string name = kModes[m].name;
        state.counters["frames_per_device_" + name] = blocks[m].frames / n;
        state.counters["cycles_" + name] = blocks[m].cycles / n;
        state.counters["shutdown_ms_max_" + name] = blocks[m].shutdownMs;
    }
    for (std::size_t m = 1; m < std::size(kModes); ++m) {
        const std::string name = kModes[m].name;
        state.counters["frames_" + name + "_over_quick"] = blocks[0].frames > 0 ? blocks[m].frames / blocks[0].frames : 0;
        state.counters["cycles_" + name + "_over_quick"] = blocks[0].cycles > 0 ? blocks[m].cycles / blocks[0].cycles : 0;
    }
    state.counters["queue_dropped_full"] = static_cast<double>(dropCounter()->full.load() - full0);
    state.counters["queue_dropped_at_shutdown"] = static_cast<double>(dropCounter()->atShutdown.load() - atShutdown0);
}
BENCHMARK_CAPTURE(BM_LivePaceBesideBroker, queued, false)
    ->Arg(10000)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_LivePaceBesideBroker, synchronous, true)
    ->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
