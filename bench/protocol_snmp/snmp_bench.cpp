// Identifiers read per second from Debian's snmpd: 1,000 integer objects read in
// GET requests of 60 identifiers (17 requests per round), over UDP and TCP, v2c
// and v3 authPriv (SHA-256/AES-256-C); the session alone, and one device's whole
// collection on it (its read groups, decoding tasks, data map, change pushes and cycle
// end), which sends the same 17 requests.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <memory>

#include "core/logger.h"
#include "global/worker_pool.h"
#include "peers/snmpd/snmpd_peer.h"
#include "platform/snmp/session.h"
#include "protocol/base/engine_hooks.h"
#include "protocol/snmp/snmp_client.h"
#include "protocol/snmp/snmp_device.h"

namespace psnmp = ranvex::platform::snmp;
using ranvex::testpeers::SnmpdPeer;

namespace {

// The peer is created with this count and both benchmarks number their objects from 1 to it, so
// every identifier asked for follows the peer's own size.
constexpr int kPoints = 1000;

// The first call starts the peer, and all benchmarks then share it until the process exits.
SnmpdPeer& peer() {
    static SnmpdPeer p(kPoints);
    return p;
}

// Splits the identifiers into the requests of one round: 1000 = 16 * 60 + 40, so 16 full groups
// and a last one of 40.
std::vector<std::vector<psnmp::Oid>> groups() {
    std::vector<std::vector<psnmp::Oid>> out;
    for (int i = 1; i <= kPoints; ++i) {
        // A group is opened only when an identifier is about to go into it, so none is ever empty,
        // even if the count were a multiple of 60.
        if (out.empty() || out.back().size() == 60) out.emplace_back();
        out.back().push_back(psnmp::ParseOid(std::string(SnmpdPeer::kIntegers) + "." + std::to_string(i)).value());
    }
    return out;
}

// CPU time of the whole process (the session's threads and the decoding tasks too).
double processCpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Seconds and microseconds are summed apart, user and system time together: 2 s + 1 s and
    // 300000 + 200000 us give 3.5 s. RUSAGE_SELF covers all threads but no child processes. Only
    // the difference of two calls is of use here.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Asks the peer for its port, so the peer is started by this call if nothing has started it yet.
// Both benchmark bodies check Running() first.
psnmp::Settings settings(bool tcp, bool v3) {
    psnmp::Settings s;
    s.host = "127.0.0.1";
    s.port = static_cast<std::uint16_t>(peer().Port());
    s.tcp = tcp;
    s.timeout = std::chrono::milliseconds(2000);
    s.retries = 1;
    if (v3) {
        // The user is picked by position, while the protocols below are written out by hand. If
        // the order of Users() changes, the index and both protocols must change together.
        const auto u = SnmpdPeer::Users()[3];  // SHA-256 / AES-256-C
        s.version = psnmp::Version::V3;
        s.user = u.name;
        s.level = psnmp::SecurityLevel::AuthPriv;
        s.auth = psnmp::AuthProtocol::Sha256;
        s.authPassphrase = u.authPass;
        s.priv = psnmp::PrivProtocol::Aes256C;
        s.privPassphrase = u.privPass;
    } else {
        s.version = psnmp::Version::V2c;
        s.community = SnmpdPeer::kReadCommunity;
    }
    return s;
}

// Sends the groups one after another on a single session: each Get returns its result before the
// next is issued, so the rate includes every round trip.
void readAll(benchmark::State& state, bool tcp, bool v3) {
    if (!peer().Running()) {
        state.SkipWithError("snmpd did not start");
        return;
    }
    auto session = psnmp::Session::Connect(settings(tcp, v3));
    if (!session) {
        state.SkipWithError(session.error().message.c_str());
        return;
    }
    // The identifiers are parsed before the CPU baseline is taken, so that work is in neither the
    // time nor the CPU figure.
    const auto plan = groups();
    std::int64_t read = 0;
    const double cpu0 = processCpu();
    for (auto _ : state) {
        for (const auto& g : plan) {
            auto r = (*session)->Get(g);
            if (!r) {
                state.SkipWithError(r.error().message.c_str());
                // Leaves both loops at once, and the counters are not set for a failed run.
                return;
            }
            // Counts what the answers held, not what was asked for.
            read += static_cast<std::int64_t>(r->size());
            benchmark::DoNotOptimize(r);
        }
    }
    state.counters["identifiers/s"] = benchmark::Counter(static_cast<double>(read), benchmark::Counter::kIsRate);
    // Seconds of CPU become milliseconds per round: 0.5 s over 100 rounds gives 5.
    state.counters["cpu_ms/round"] = 1000.0 * (processCpu() - cpu0) / static_cast<double>(state.iterations());
}

void BM_Read1000_V2c_Udp(benchmark::State& state) { readAll(state, false, false); }
void BM_Read1000_V2c_Tcp(benchmark::State& state) { readAll(state, true, false); }
void BM_Read1000_V3AuthPriv_Udp(benchmark::State& state) { readAll(state, false, true); }
void BM_Read1000_V3AuthPriv_Tcp(benchmark::State& state) { readAll(state, true, true); }

// Levels from warn up on, as in a field configuration; the lines go nowhere.
struct quietCore : ranvex::core::LogCore {
    bool Enabled(ranvex::core::Level l) const override { return l >= ranvex::core::Level::Warn; }
    void Write(const ranvex::core::Entry&) override {}
};

// Atomic because the callback may run on other threads than the one measuring. It is global so
// that the callback needs no capture, and is set to zero at each start because the library may
// call a benchmark several times while it settles the iteration count.
std::atomic<long> gPushes{0};  // data sent by the device under measurement

// One device of 1,000 GET points (change pushes) collected as its instance's loop does.
void collectDevice(benchmark::State& state, bool tcp, bool v3) {
    if (!peer().Running()) {
        state.SkipWithError("snmpd did not start");
        return;
    }
    ranvex::core::AppLogger().SetCore(std::make_shared<quietCore>());
    // The pool belongs to the process, so repeated runs and the second device benchmark reuse the
    // one already there.
    if (!ranvex::global::WorkerPool()) {
        ranvex::global::SetWorkerPool(std::make_shared<ranvex::platform::pool::WorkerPool>(64));
    }
    gPushes = 0;
    // The callback drops the data and only counts the calls, so no real delivery is measured. It
    // is in place before the device collects anything.
    ranvex::protocol::base::SetSendData([](const std::string&, const std::string&) { ++gPushes; });
    auto client = ranvex::protocol::snmp::ConnectSession(settings(tcp, v3));
    if (!client) {
        state.SkipWithError(client.error().message.c_str());
        return;
    }
    std::vector<ranvex::models::config::Point> points;
    for (int i = 1; i <= kPoints; ++i) {
        ranvex::models::config::Point p;
        p.Code = "p" + std::to_string(i);
        // The same identifiers as groups() builds, but as text, since the device takes its points
        // from configuration.
        p.Cid1 = std::string(SnmpdPeer::kIntegers) + "." + std::to_string(i);
        p.ObjectType = "GET";
        points.push_back(std::move(p));
    }
    ranvex::models::config::Device row;
    row.Code = "D";
    row.State = 1;
    row.PushType = 2;
    auto device = std::make_shared<ranvex::protocol::snmp::SnmpDevice>("PI", row, 0, std::move(points));
    (void)device->Init();
    // Taken after Init, so building the points and the device stays out of the CPU figure.
    const double cpu0 = processCpu();
    for (auto _ : state) {
        ranvex::protocol::base::WaitGroup wait;
        // Added before CollectData gets the group, so Wait cannot find it empty while the round is
        // still running. Nothing here calls Done; that is left to the collecting side.
        wait.Add();
        // True is the failure result here, and the loop is then left without waiting.
        if (device->CollectData(**client, wait, [] {})) {
            state.SkipWithError("every request failed");
            break;
        }
        // Waiting inside the loop counts the round's remaining work in its time and keeps rounds
        // from overlapping.
        wait.Wait();
    }
    state.counters["cpu_ms/round"] = 1000.0 * (processCpu() - cpu0) / static_cast<double>(state.iterations());
    // Removes the callback once the rounds are over, before the count is judged.
    ranvex::protocol::base::SetSendData(nullptr);
    // The first round's values are all new: a run that sent nothing never reached the push.
    if (gPushes.load() == 0) {
        state.SkipWithError("the device sent no data");
        return;
    }
    // An average that includes the first round, where every value is new, so it falls as the
    // number of rounds grows if later rounds change little.
    state.counters["pushes/round"] = static_cast<double>(gPushes.load()) / static_cast<double>(state.iterations());
    // Worked out from rounds times points, not from counted answers as in readAll.
    state.counters["identifiers/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * kPoints), benchmark::Counter::kIsRate);
}

void BM_Device1000_V2c_Udp(benchmark::State& state) { collectDevice(state, false, false); }
void BM_Device1000_V3AuthPriv_Udp(benchmark::State& state) { collectDevice(state, false, true); }

}  // namespace

// Wall time matters for the rates too: kIsRate divides by the time the benchmark is measured in,
// and the measuring thread's CPU time would miss the waits and the work of other threads.
BENCHMARK(BM_Device1000_V2c_Udp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Device1000_V3AuthPriv_Udp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read1000_V2c_Udp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read1000_V2c_Tcp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read1000_V3AuthPriv_Udp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read1000_V3AuthPriv_Tcp)->Unit(benchmark::kMillisecond)->UseRealTime();
