// The send queue alone (default options: 10,000 messages, 16 MiB, 2,048 sends in flight), on a
// fake send, pushed by one thread from K keys in turn with messages like a device's data push
// (some 270 bytes of body).
//
// BM_PushAtBound/K: the fake send answers nothing until the end, so each key's first send stays
// under way, the queue sits at its bound and every push drops a message. Time per push.
// BM_PushFlowing/K: the fake send answers at once, on the queue's sender thread; rounds of
// max(K, 1,000) pushes, each round left to drain (not timed), so the queue never reaches its
// bound. Time per push.
// Both count drops per push and this process's CPU per push (the sender thread's and the
// drains' included).
// BM_PushNoSender/K: a queue that is never started, so a push meets no other thread and
// wakes none: rounds of max(K, 1,000) pushes, each on a fresh queue (made and ended untimed).
// A push's own cost below the bound, each key's backlog growing to its share of the round.
// The queue's log lines are dropped.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/rocketmq/client_logger.h"
#include "platform/rocketmq/send_queue.h"
#include "process_cpu.h"

namespace {

namespace mq = ranvex::platform::rocketmq;

// Sends answered at once, or held until Answer.
struct FakeSend {
    explicit FakeSend(bool answerAtOnce) : atOnce(answerAtOnce) {}
    const bool atOnce;
    std::mutex mu;
    std::vector<mq::SendQueue::BatchCallback> held;  // guarded by mu

    mq::SendQueue::SendFn Fn() {
        return [this](const std::vector<const mq::Message*>& msgs, mq::SendQueue::BatchCallback done) {
            if (atOnce) return done(std::vector<mq::SendResult>(msgs.size()));
            std::lock_guard lock(mu);
            held.push_back(std::move(done));
        };
    }
    std::size_t Held() {
        std::lock_guard lock(mu);
        return held.size();
    }
    void Answer() {
        std::vector<mq::SendQueue::BatchCallback> left;
        {
            std::lock_guard lock(mu);
            left.swap(held);
        }
        for (auto& done : left) done(std::vector<mq::SendResult>(1));
    }
};

struct NoLog : ranvex::platform::log::Sink {
    void Write(ranvex::platform::log::Level, std::string_view, const mq::LogFields&) override {}
};

const std::string& values() {
    static const std::string v =
        R"({"n":"dev#0","p0":"231.5","p1":"229.8","p2":"230.1","p3":"49.98","p4":"12.4","p5":"11.9",)"
        R"("p6":"12.1","p7":"0.98","p8":"2841.6","p9":"1","p10":"0","p11":"17.25","p12":"380.2","p13":"0.5",)"
        R"("p14":"64.0","p15":"1","p16":"3","p17":"0.02","__TIME__":"2026-12-17 09:00:00.000"})";
    return v;
}

std::vector<std::string> keysOf(const benchmark::State& state) {
    mq::SetClientLogger(std::make_shared<NoLog>());
    std::vector<std::string> keys;
    for (std::int64_t k = 0; k < state.range(0); ++k) keys.push_back("dev-" + std::to_string(k));
    return keys;
}

void pushFrom(benchmark::State& state, bool atOnce) {
    const std::vector<std::string> keys = keysOf(state);
    const std::size_t keyCount = keys.size();
    FakeSend fake(atOnce);
    mq::SendQueue q({}, fake.Fn());
    if (!q.Start()) {
        state.SkipWithError("queue did not start");
        return;
    }
    std::size_t next = 0;
    const auto push = [&] {
        (void)q.Push(mq::Message{"T", values(), {}}, keys[next], nullptr);
        next = next + 1 == keys.size() ? 0 : next + 1;
    };
    if (!atOnce) {
        // Every send that can start under way, then up to the bound: nothing leaves any more.
        const std::size_t under = std::min<std::size_t>(keyCount, mq::SendQueue::Options{}.maxInFlight);
        while (fake.Held() < under) push();
        for (const auto before = q.Dropped(); q.Dropped() == before;) push();
    }
    const auto dropped0 = q.Dropped();
    const double cpu0 = ranvex::bench::processCpuMs();
    const std::size_t round = std::max<std::size_t>(keyCount, 1000);
    std::size_t inRound = 0;
    for (auto _ : state) {
        push();
        if (atOnce && ++inRound == round) {
            state.PauseTiming();
            (void)q.WaitIdle(std::chrono::steady_clock::now() + std::chrono::seconds(10));
            inRound = 0;
            state.ResumeTiming();
        }
    }
    const double cpuMs = ranvex::bench::processCpuMs() - cpu0;
    const auto n = static_cast<double>(state.iterations());
    state.counters["drops_per_push"] = static_cast<double>(q.Dropped() - dropped0) / n;
    state.counters["cpu_us_per_push"] = cpuMs * 1000.0 / n;
    state.SetItemsProcessed(state.iterations());
    q.Close();
    fake.Answer();
    q.Join();
}

void BM_PushAtBound(benchmark::State& state) { pushFrom(state, false); }
void BM_PushFlowing(benchmark::State& state) { pushFrom(state, true); }

void BM_PushNoSender(benchmark::State& state) {
    const std::vector<std::string> keys = keysOf(state);
    const auto never = [](const std::vector<const mq::Message*>&, const mq::SendQueue::BatchCallback&) {};
    std::optional<mq::SendQueue> q;
    q.emplace(mq::SendQueue::Options{}, never);
    const std::size_t round = std::max<std::size_t>(keys.size(), 1000);
    std::size_t next = 0, inRound = 0;
    for (auto _ : state) {
        (void)q->Push(mq::Message{"T", values(), {}}, keys[next], nullptr);
        next = next + 1 == keys.size() ? 0 : next + 1;
        if (++inRound == round) {
            state.PauseTiming();
            q.emplace(mq::SendQueue::Options{}, never);
            inRound = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PushAtBound)->ArgName("keys")->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushFlowing)->ArgName("keys")->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushNoSender)->ArgName("keys")->Arg(10)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
