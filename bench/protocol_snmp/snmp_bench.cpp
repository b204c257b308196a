// Identifiers read per second from Debian's snmpd: 1,000 integer objects read in
// GET requests of 60 identifiers (17 requests per round), over UDP and TCP, v2c
// and v3 authPriv (SHA-256/AES-256-C).
#include <benchmark/benchmark.h>

#include <memory>

#include "peers/snmpd/snmpd_peer.h"
#include "platform/snmp/session.h"

namespace psnmp = ranvex::platform::snmp;
using ranvex::testpeers::SnmpdPeer;

namespace {

constexpr int kPoints = 1000;

SnmpdPeer& peer() {
    static SnmpdPeer p(kPoints);
    return p;
}

std::vector<std::vector<psnmp::Oid>> groups() {
    std::vector<std::vector<psnmp::Oid>> out;
    for (int i = 1; i <= kPoints; ++i) {
        if (out.empty() || out.back().size() == 60) out.emplace_back();
        out.back().push_back(psnmp::ParseOid(std::string(SnmpdPeer::kIntegers) + "." + std::to_string(i)).value());
    }
    return out;
}

void readAll(benchmark::State& state, bool tcp, bool v3) {
    if (!peer().Running()) {
        state.SkipWithError("snmpd did not start");
        return;
    }
    psnmp::Settings s;
    s.host = "127.0.0.1";
    s.port = static_cast<std::uint16_t>(peer().Port());
    s.tcp = tcp;
    s.timeout = std::chrono::milliseconds(2000);
    s.retries = 1;
    if (v3) {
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
    auto session = psnmp::Session::Connect(s);
    if (!session) {
        state.SkipWithError(session.error().message.c_str());
        return;
    }
    const auto plan = groups();
    std::int64_t read = 0;
    for (auto _ : state) {
        for (const auto& g : plan) {
            auto r = (*session)->Get(g);
            if (!r) {
                state.SkipWithError(r.error().message.c_str());
                return;
            }
            read += static_cast<std::int64_t>(r->size());
            benchmark::DoNotOptimize(r);
        }
    }
    state.counters["identifiers/s"] = benchmark::Counter(static_cast<double>(read), benchmark::Counter::kIsRate);
}

void BM_Read1000_V2c_Udp(benchmark::State& state) { readAll(state, false, false); }
void BM_Read1000_V2c_Tcp(benchmark::State& state) { readAll(state, true, false); }
void BM_Read1000_V3AuthPriv_Udp(benchmark::State& state) { readAll(state, false, true); }
void BM_Read1000_V3AuthPriv_Tcp(benchmark::State& state) { readAll(state, true, true); }

}  // namespace

BENCHMARK(BM_Read1000_V2c_Udp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read1000_V2c_Tcp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read1000_V3AuthPriv_Udp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Read1000_V3AuthPriv_Tcp)->Unit(benchmark::kMillisecond)->UseRealTime();
