// The collector's side of the side-by-side benchmark against a third-party
// outstation: one instance with OBJECTS float points at common address 1 on
// 127.0.0.1:PORT, through the whole path (values, data map, change pushes), until
// WANT values were pushed. Prints the values per second and the process's CPU
// milliseconds per 1,000 values, from the start of the instance to the last value.
// Usage: iec104_peer_client PORT WANT [OBJECTS]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/logger.h"
#include "global/worker_pool.h"
#include "protocol/base/engine_hooks.h"
#include "protocol/iec104/iec104_instance.h"
#include "flood_instance.h"
#include "value_counter.h"

namespace {

using namespace ranvex;
using namespace std::chrono_literals;
namespace iec = protocol::iec104;

// Levels from warn up are on, as in a field configuration; the lines go nowhere.
struct quietCore : core::LogCore {
    bool Enabled(core::Level l) const override { return l >= core::Level::Warn; }
    void Write(const core::Entry&) override {}
};

double cpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bench::ValueCounter gValues;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT WANT [OBJECTS]\n", argv[0]);
        return 2;
    }
    const std::string port = argv[1];
    const long want = std::atol(argv[2]);
    const int objects = argc > 3 ? std::atoi(argv[3]) : 1000;

    core::AppLogger().SetCore(std::make_shared<quietCore>());
    global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(64));
    gValues.Reset(want);
    protocol::base::SetSendData([](const std::string&, const std::string& body) { gValues.Count(body); });

    auto in = bench::FloodInstance(objects, port);

    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuSeconds();
    std::thread run([&] { in->Run([] {}); });
    gValues.Wait(120s);
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = cpuSeconds();
    const long got = gValues.Values();
    in->Stop();
    run.join();
    protocol::base::SetSendData(nullptr);
    if (got < want) {
        std::fprintf(stderr, "only %ld of %ld values\n", got, want);
        return 1;
    }
    const double secs = std::chrono::duration<double>(t1 - t0).count();
    std::printf("%.0f %.4f\n", static_cast<double>(got) / secs, 1000.0 * (c1 - c0) / (static_cast<double>(got) / 1000.0));
    return 0;
}
