// The BACnet/IP driver's collection: one device's whole cycle (ReadPropertyMultiple
// requests one after the other, decoding, value texts, change pushes, the cycle end)
// against the node-bacnet test controller with 1,000 Real points, and against a
// loopback responder of this process that answers every request at once with
// Reals, so that the figure is our side's, and (RANVEX_BACNET_PEER) against another
// controller, bacnet-stack's server in peer_bench.sh. The "full" cases read one group whose
// answer fills 1476 octets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "global/worker_pool.h"
#include "internal/bacnet/client.h"
#include "internal/bacnet/encoding/encoding.h"
#include "platform/net/udp_socket.h"
#include "protocol/bacnet/bacnet_client.h"
#include "protocol/bacnet/bacnet_device.h"

namespace {

using namespace ranvex;
using namespace std::chrono_literals;
namespace bac = internal::bacnet;
namespace pb = protocol::bacnet;
using Octets = std::vector<std::uint8_t>;

// A log core that drops every line: the figures are the driver's, not the log file's.
struct quietCore : core::LogCore {
    bool Enabled(core::Level) const override { return false; }
    void Write(const core::Entry&) override {}
};

struct setUp {
    setUp() {
        core::AppLogger().SetCore(std::make_shared<quietCore>());
        if (!global::WorkerPool()) global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(64));
        ::signal(SIGPIPE, SIG_IGN);
    }
};

std::uint16_t freePort() {
    auto s = platform::net::UdpSocket::Bind(0);
    if (!s) return 47809;
    auto p = (*s)->LocalPort();
    (*s)->Close();
    return p;
}

// The node-bacnet controller of the test tree, on 127.0.0.2.
class NodePeer {
public:
    NodePeer(std::uint16_t port, int analog) {
        const auto dir = std::filesystem::path(RANVEX_TEST_SOURCE_DIR) / "peers" / "bacnet";
        if (!std::filesystem::exists(dir / "node_modules" / "node-bacnet")) return;
        out_ = std::filesystem::temp_directory_path() / ("bacnet-bench-peer-" + std::to_string(getpid()) + ".out");
        pid_ = fork();
        if (pid_ == 0) {
            FILE* f = std::fopen(out_.c_str(), "w");
            dup2(fileno(f), 1);
            execlp("node", "node", (dir / "device.js").c_str(), "--ip", "127.0.0.2", "--port",
                   std::to_string(port).c_str(), "--device", "7049", "--analog", std::to_string(analog).c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            std::ifstream in(out_);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (text.find("listening") != std::string::npos) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~NodePeer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            std::filesystem::remove(out_);
        }
    }
    bool Ready() const { return ready_; }

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Answers property 62 of the device with 1476 and every ReadPropertyMultiple with
// the Real 1.5 for each object asked, on a thread of its own.
class Responder {
public:
    explicit Responder(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] { loop(); });
    }
    ~Responder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool Ready() const { return fd_ >= 0; }
    std::size_t LargestAnswer() const { return largest_.load(); }

private:
    void loop() {
        std::vector<std::uint8_t> buf(2048);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 10) continue;
            const std::uint8_t id = buf[8], service = buf[9];
            bac::encoding::Encoder e;
            e.write8(0x30);
            e.write8(id);
            e.write8(service);
            if (service == 12) {
                e.contextObjectID(0, 8, 7049);
                e.contextUnsigned(1, 62);
                e.openingTag(3);
                e.AppData(std::uint32_t{1476});
                e.closingTag(3);
            } else {
                // Our request's objects: context 0 identifier, opening 1, property 85, closing 1.
                for (ssize_t i = 10; i + 9 <= n; i += 9) {
                    std::uint32_t v = static_cast<std::uint32_t>(buf[i + 1]) << 24 | buf[i + 2] << 16 |
                                      buf[i + 3] << 8 | buf[i + 4];
                    e.contextObjectID(0, static_cast<bac::btypes::ObjectType>(v >> 22), v & 0x3FFFFF);
                    e.openingTag(1);
                    e.contextUnsigned(2, 85);
                    e.openingTag(4);
                    e.AppData(1.5f);
                    e.closingTag(4);
                    e.closingTag(1);
                }
            }
            const auto& apdu = e.Bytes();
            largest_.store(std::max(largest_.load(), apdu.size()));
            Octets d{0x81, 0x0A, 0, 0, 0x01, 0x00};
            d.insert(d.end(), apdu.begin(), apdu.end());
            d[2] = static_cast<std::uint8_t>(d.size() >> 8);
            d[3] = static_cast<std::uint8_t>(d.size());
            ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> largest_{0};
    std::thread thread_;
};

double processCpuMs() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// One device of `points` analog inputs read through a client on 127.0.0.1, on a port of its own.
enum class peerKind { node, responder, external };

// The external peer is RANVEX_BACNET_PEER, "HOST:PORT" (bench/protocol_bacnet/peer_bench.sh starts
// bacnet-stack's server there), device 7049.
void collect(benchmark::State& state, peerKind kind, int points) {
    static setUp once;
    std::string host = "127.0.0.2";
    auto port = freePort();
    std::unique_ptr<NodePeer> node;
    std::unique_ptr<Responder> responder;
    if (kind == peerKind::external) {
        const char* peer = std::getenv("RANVEX_BACNET_PEER");
        const char* colon = peer ? std::strchr(peer, ':') : nullptr;
        if (!colon) {
            state.SkipWithError("RANVEX_BACNET_PEER (HOST:PORT) is not set");
            return;
        }
        host.assign(peer, colon);
        port = static_cast<std::uint16_t>(std::atoi(colon + 1));
    } else if (kind == peerKind::node) {
        node = std::make_unique<NodePeer>(port, std::max(points, 1));
        if (!node->Ready()) {
            state.SkipWithError("node-bacnet is not installed or did not start (scripts/install-deps)");
            return;
        }
    } else {
        responder = std::make_unique<Responder>(port);
        if (!responder->Ready()) {
            state.SkipWithError("no UDP socket on 127.0.0.2");
            return;
        }
    }
    // The client's own port differs from the controller's: a port is held by one socket.
    auto localPort = freePort();
    while (localPort == port) localPort = freePort();
    bac::ClientOpts o;
    o.Ip = "127.0.0.1";
    o.PrefixLength = 8;
    o.Port = localPort;
    auto c = bac::NewClient(o);
    if (!c) {
        state.SkipWithError(c.error().message.c_str());
        return;
    }
    pb::BacnetClient client(*c, *pb::BacnetClient::ControllerDevice(host, port, 7049));
    client.Run();
    if (auto r = client.SetMaxApdu(); !r) {
        state.SkipWithError(r.error().message.c_str());
        return;
    }
    std::vector<models::config::Point> list;
    for (int i = 1; i <= points; ++i) {
        models::config::Point p;
        p.Code = "ai" + std::to_string(i);
        p.ObjectType = "AnalogInput";
        p.InstanceNum = i;
        p.DataType = 1;
        list.push_back(p);
    }
    models::config::Device row;
    row.Code = "D";
    row.Name = "D";
    row.State = 1;
    row.PushType = 2;
    pb::BacnetDevice device("PI", row, 0, list);
    (void)device.Init();
    device.InitReadGroup(client.GetMaxApdu());
    const auto groups = device.Groups()->size();

    std::int64_t cycles = 0, failed = 0;
    const double cpuBefore = processCpuMs();
    for (auto _ : state) {
        protocol::base::WaitGroup wait;
        wait.Add();
        if (device.CollectData(client, wait)) ++failed;
        wait.Wait();
        ++cycles;
    }
    const double cpu = processCpuMs() - cpuBefore;
    client.Close();
    if (failed > 0) state.SkipWithError("a cycle failed");
    state.counters["points/s"] = benchmark::Counter(static_cast<double>(cycles) * points, benchmark::Counter::kIsRate);
    state.counters["requests/cycle"] = static_cast<double>(groups);
    // Every thread of this process (receive thread, decoding tasks; the responder's too).
    state.counters["cpu_ms/cycle"] = cycles > 0 ? cpu / static_cast<double>(cycles) : 0;
    if (responder) state.counters["answer_octets"] = static_cast<double>(responder->LargestAnswer());
}

// 1,000 points: 11 groups (92 objects fill an answer of 1476 octets).
void BM_NodePeer_1000Reals(benchmark::State& state) { collect(state, peerKind::node, 1000); }
void BM_NodePeer_OneFullAnswer(benchmark::State& state) { collect(state, peerKind::node, 92); }
void BM_Responder_1000Reals(benchmark::State& state) { collect(state, peerKind::responder, 1000); }
void BM_Responder_OneFullAnswer(benchmark::State& state) { collect(state, peerKind::responder, 92); }
void BM_ExternalPeer_1000Reals(benchmark::State& state) { collect(state, peerKind::external, 1000); }

}  // namespace

BENCHMARK(BM_NodePeer_1000Reals)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NodePeer_OneFullAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Responder_1000Reals)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Responder_OneFullAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime();
// Only with a peer named: bench/run_all.sh runs every case of this binary without one.
[[maybe_unused]] const bool externalPeerCase = [] {
    if (std::getenv("RANVEX_BACNET_PEER") != nullptr) {
        benchmark::RegisterBenchmark("BM_ExternalPeer_1000Reals", BM_ExternalPeer_1000Reals)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();
