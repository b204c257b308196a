// Live data fan-out: one device's pushes delivered to N WebSocket clients through the real
// HTTP server, plus the resident memory each connected client costs (server and client side
// of the socket, both in this process).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/http/server.h"
#include "protocol/base/engine_hooks.h"
#include "ws/channels/live_channels.h"
#include "ws/data/websocket.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
// The same code names the device in each client's path, in SessionCount and in SendData, so that
// the pushes reach the clients that were counted.
const std::string kDevice = "dev-bench";

// Scans the status file word by word for the VmRSS key and returns the number after it, in kB.
// Returns 0 when the file cannot be opened or has no such key.
long residentKb() {
    std::ifstream f("/proc/self/status");
    std::string key;
    long kb = 0;
    while (f >> key) {
        if (key == "VmRSS:") {
            f >> kb;
            break;
        }
        // Skips the rest of the line, so that a value is not taken for the next key.
        f.ignore(4096, '\n');
    }
    return kb;
}

// Raises the soft limit to the hard one. Both ends of a connection live in this process, so 1000
// clients need more than 2000 descriptors.
void raiseOpenFiles() {
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

struct Client {
    explicit Client(net::io_context& ioc) : ws(ioc) {}
    beast::websocket::stream<tcp::socket> ws;
    beast::flat_buffer buf;
};

// N clients on one device, reading asynchronously on two threads of their own.
class Fleet {
public:
    // Connects and shakes hands one client at a time, blocking. The first error sets failed and
    // returns before a read is posted or a thread started.
    Fleet(unsigned short port, int n) {
        for (int i = 0; i < n; ++i) {
            auto c = std::make_unique<Client>(ioc_);
            beast::error_code ec;
            c->ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port}, ec);
            if (!ec) c->ws.handshake("127.0.0.1", "/websocket/device/" + kDevice, ec);
            if (ec) {
                failed = true;
                return;
            }
            clients_.push_back(std::move(c));
        }
        // Reads are posted before the threads start: run() returns at once when the context has no
        // work.
        for (auto& c : clients_) read(*c);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    }
    ~Fleet() {
        for (auto& c : clients_) {
            beast::error_code ec;
            c->ws.next_layer().close(ec);
        }
        // The threads must be joined before the members go, because the read handlers hold this
        // and references to the clients.
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }
    std::atomic<long> delivered{0};
    bool failed = false;

private:
    // Keeps one read outstanding per client by posting the next from the handler; an error ends
    // the chain. The reference stays good because each Client is on the heap.
    void read(Client& c) {
        c.ws.async_read(c.buf, [this, &c](beast::error_code ec, std::size_t) {
            if (ec) return;
            // async_read appends to the buffer, so without this it would grow with every message.
            c.buf.consume(c.buf.size());
            delivered.fetch_add(1, std::memory_order_relaxed);
            read(c);
        });
    }
    // Declared first and so destroyed last, after the streams built on it.
    net::io_context ioc_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<std::thread> threads_;
};

struct Live {
    Live() {
        raiseOpenFiles();
        ranvex::ws::channels::RegisterRoutes(*engine);
        ranvex::ws::channels::InitLiveChannels();
        server = std::make_unique<ranvex::platform::http::Server>(
            engine, ranvex::platform::http::ServerOptions{"127.0.0.1", 0});
        if (!server->Listen()) std::abort();
        server->Start();
    }
    std::shared_ptr<ranvex::platform::http::Engine> engine = std::make_shared<ranvex::platform::http::Engine>();
    std::unique_ptr<ranvex::platform::http::Server> server;
};
// Built on the first call and shared by all runs. It is never deleted, so no destructor stops the
// server at exit.
Live& live() {
    static auto* l = new Live();
    return *l;
}

bool waitSessions(std::size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ranvex::ws::data::SessionCount(kDevice) != n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// One push per iteration (a data map of 20 points), timed until every client has it.
void BM_FanOut(benchmark::State& state) {
    auto& l = live();
    const int n = static_cast<int>(state.range(0));
    // Sessions of the run before must be gone, or they would count towards n and towards the
    // memory baseline.
    waitSessions(0);
    long before = residentKb();
    Fleet fleet(l.server->Port(), n);
    if (fleet.failed || !waitSessions(n)) {
        state.SkipWithError("clients did not connect");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let buffers settle before reading RSS
    long after = residentKb();
    std::string message = "{";
    for (int i = 0; i < 20; ++i) message += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":\"123.45\"";
    message += "}";
    // A running total, so delivered is never reset: with 10 clients the third iteration waits for
    // 30.
    long expected = 0;
    for (auto _ : state) {
        ranvex::ws::data::SendData(kDevice, message);
        expected += n;
        while (fleet.delivered.load(std::memory_order_relaxed) < expected) std::this_thread::yield();
    }
    state.SetItemsProcessed(expected);
    state.counters["clients"] = n;
    state.counters["rss_kb_per_client"] = static_cast<double>(after - before) / n;
}
// Real time is used because the delivery happens on other threads while this one yields.
BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The live side stays up to the end (its threads still run): leave without tearing down
    // the process's statics under them.
    std::fflush(nullptr);
    std::_Exit(0);
}
