// The IEC 104 driver under load: data units of short floats from a flooding
// outstation decoded into pushed point values, the latency from a station
// interrogation to the last of 10,000 values, and the collector's CPU time per
// 1,000 objects. The outstation is a loopback thread of this process that writes
// prepared frames and honours the k window of the controlling station.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "global/worker_pool.h"
#include "internal/iecp5/asdu/asdu.h"
#include "internal/iecp5/asdu/monitor.h"
#include "protocol/base/engine_hooks.h"
#include "protocol/iec104/iec104_instance.h"
#include "flood_instance.h"
#include "value_counter.h"

namespace {

using namespace ranvex;
using namespace std::chrono_literals;
namespace iec = protocol::iec104;
using Bytes = std::vector<std::uint8_t>;

// A log core that drops every line: the figures are the driver's, not the log file's.
struct quietCore : core::LogCore {
    bool Enabled(core::Level) const override { return false; }
    void Write(const core::Entry&) override {}
};

Bytes floatUnit(std::uint16_t ca, std::uint8_t cause, std::uint32_t firstIoa, int count, float base) {
    Bytes u{13, static_cast<std::uint8_t>(0x80 | count), cause, 0, static_cast<std::uint8_t>(ca),
            static_cast<std::uint8_t>(ca >> 8), static_cast<std::uint8_t>(firstIoa),
            static_cast<std::uint8_t>(firstIoa >> 8), static_cast<std::uint8_t>(firstIoa >> 16)};
    for (int i = 0; i < count; ++i) {
        float f = base + static_cast<float>(i);
        std::uint8_t b[4];
        std::memcpy(b, &f, 4);
        u.insert(u.end(), b, b + 4);
        u.push_back(0);
    }
    return u;
}

double cpuOf(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
double cpuSeconds() { return cpuOf(RUSAGE_SELF); }

// CPU time of the outstation's own threads, taken out of the process's figure.
std::atomic<double> gStationCpu{0};
void addThreadCpu() {
    const double mine = cpuOf(RUSAGE_THREAD);
    double cur = gStationCpu.load();
    while (!gStationCpu.compare_exchange_weak(cur, cur + mine)) {
    }
}

// A one-connection outstation: confirms STARTDT, then on each station
// interrogation writes the prepared answer units, or floods when asked to.
class floodStation {
public:
    explicit floodStation(std::vector<Bytes> answer, std::vector<Bytes> flood)
        : answer_(std::move(answer)), flood_(std::move(flood)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(listen_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~floodStation() {
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
    }
    int Port() const { return port_; }

private:
    void writeI(const Bytes& unit) {
        // k = 12: wait for the station's acknowledgements.
        while (!stop_ && ((vs_ - acked_.load() + 32768) % 32768) >= 12) std::this_thread::yield();
        Bytes f{0x68, static_cast<std::uint8_t>(unit.size() + 4), static_cast<std::uint8_t>(vs_ << 1),
                static_cast<std::uint8_t>(vs_ >> 7), static_cast<std::uint8_t>(vr_ << 1),
                static_cast<std::uint8_t>(vr_ >> 7)};
        f.insert(f.end(), unit.begin(), unit.end());
        vs_ = (vs_ + 1) % 32768;
        write(f);
    }
    void write(const Bytes& f) {
        std::lock_guard lock(writeMu_);
        std::size_t done = 0;
        while (done < f.size()) {
            const ssize_t n = ::send(conn_, f.data() + done, f.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void serve() {
        conn_ = ::accept(listen_, nullptr, nullptr);
        if (conn_ < 0) return;
        int one = 1;
        ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread sender;
        Bytes buf;
        std::uint8_t chunk[4096];
        while (!stop_) {
            const ssize_t n = ::recv(conn_, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buf.insert(buf.end(), chunk, chunk + n);
            while (buf.size() >= 2 && buf.size() >= static_cast<std::size_t>(buf[1]) + 2) {
                const Bytes f(buf.begin(), buf.begin() + buf[1] + 2);
                buf.erase(buf.begin(), buf.begin() + buf[1] + 2);
                const std::uint8_t c1 = f[2];
                if ((c1 & 1) == 0 || (c1 & 3) == 1) acked_ = (f[4] >> 1) | (f[5] << 7);
                if (c1 == 0x07) write({0x68, 4, 0x0B, 0, 0, 0});
                if (c1 == 0x43) write({0x68, 4, 0x83, 0, 0, 0});
                if ((c1 & 1) == 0 && f.size() > 6 && f[6] == 100) {
                    vr_ = ((((f[2] >> 1) | (f[3] << 7)) + 1) % 32768);
                    if (sender.joinable()) sender.join();
                    sender = std::thread([this] {
                        for (const auto& u : answer_) writeI(u);
                        for (const auto& u : flood_) writeI(u);
                        addThreadCpu();
                    });
                }
            }
        }
        stop_ = true;
        if (sender.joinable()) sender.join();
        ::close(conn_);
        addThreadCpu();
    }

    std::vector<Bytes> answer_, flood_;
    int listen_ = -1, conn_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> acked_{0};
    int vs_ = 0, vr_ = 0;
    std::mutex writeMu_;
    std::thread thread_;
};


struct setUp {
    setUp() {
        core::AppLogger().SetCore(std::make_shared<quietCore>());
        if (!global::WorkerPool()) global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(64));
    }
};

// One device with `objects` float points at common address 1; the outstation
// answers the interrogation with them (20 per unit, cause 20) and then floods
// `floodUnits` units of 48 spontaneous floats over the same addresses.
void runOnce(benchmark::State& state, int objects, int floodUnits, bench::ValueCounter& values, double& cpu) {
    static setUp once;
    std::vector<Bytes> answer, flood;
    for (int first = 1; first <= objects; first += 20) {
        answer.push_back(floatUnit(1, 20, static_cast<std::uint32_t>(first), std::min(20, objects - first + 1), 0.5f));
    }
    for (int u = 0; u < floodUnits; ++u) {
        const int first = 1 + (u * 48) % std::max(1, objects - 48);
        flood.push_back(floatUnit(1, 3, static_cast<std::uint32_t>(first), 48, static_cast<float>(u) * 1000.0f));
    }
    floodStation station(answer, flood);
    auto in = bench::FloodInstance(objects, std::to_string(station.Port()));
    const long want = objects + 48L * floodUnits;
    values.Reset(want);
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuSeconds();
    const double s0 = gStationCpu.load();
    std::thread run([&] { in->Run([] {}); });
    values.Wait(120s);
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = cpuSeconds();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    in->Stop();
    run.join();
    // The sender thread has ended by now (all units written); the reader ends with the station.
    cpu = (c1 - c0) - (gStationCpu.load() - s0);
    if (values.Values() < want) state.SkipWithError("not every value arrived");
}

bench::ValueCounter gValues;

void countPushes() {
    protocol::base::SetSendData([](const std::string&, const std::string& body) { gValues.Count(body); });
}

// Values decoded and pushed per second while the outstation floods.
void BM_FloodShortFloats(benchmark::State& state) {
    countPushes();
    double cpuTotal = 0;
    long objects = 0;
    for (auto _ : state) {
        double cpu = 0;
        runOnce(state, 1000, static_cast<int>(state.range(0)), gValues, cpu);
        cpuTotal += cpu;
        objects += 1000 + 48 * state.range(0);
    }
    state.SetItemsProcessed(objects);
    state.counters["cpu_ms_per_1000_objects"] = 1000.0 * cpuTotal / (static_cast<double>(objects) / 1000.0);
    protocol::base::SetSendData(nullptr);
}
BENCHMARK(BM_FloodShortFloats)->Arg(2000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// From the start of the instance (connect, STARTDT, interrogation) to the last of
// 10,000 interrogated values in the device.
void BM_InterrogationOf10000(benchmark::State& state) {
    countPushes();
    double cpuTotal = 0;
    for (auto _ : state) {
        double cpu = 0;
        runOnce(state, 10000, 0, gValues, cpu);
        cpuTotal += cpu;
    }
    state.counters["cpu_ms_per_1000_objects"] = 1000.0 * cpuTotal / (10.0 * static_cast<double>(state.iterations()));
    protocol::base::SetSendData(nullptr);
}
BENCHMARK(BM_InterrogationOf10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The codec alone: one full unit of 48 short floats decoded.
void BM_DecodeFloatUnit(benchmark::State& state) {
    const Bytes unit = floatUnit(1, 3, 1, 48, 1.0f);
    for (auto _ : state) {
        internal::iecp5::asdu::ASDU a(internal::iecp5::asdu::WideParams);
        (void)a.UnmarshalBinary(unit);
        benchmark::DoNotOptimize(internal::iecp5::asdu::GetMeasuredValueFloat(a));
    }
    state.SetItemsProcessed(state.iterations() * 48);
}
BENCHMARK(BM_DecodeFloatUnit);

}  // namespace
