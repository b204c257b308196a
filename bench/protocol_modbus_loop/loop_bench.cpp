// Back-to-back holding-register reads over loopback TCP: our client against a plain
// libmodbus client loop, both talking to the same libmodbus slave.
#include <errno.h>
#include <modbus.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/modbus/client.h"
#include "internal/modbus/client_handler.h"
#include "slave_process.h"

namespace {

namespace mb = ranvex::internal::modbus;

// Where the reads go: our silent slave with 256 registers, or the test peer, which logs
// every request and holds 100 registers.
enum class Target { LoopSlave, TestPeer };

// The reference points at one of the statics in setup(), which live until the process exits, so a
// Setup can be copied about freely. quantity is the number of registers each read asks for, chosen
// so that the target can answer it.
struct Setup {
    Slave& slave;
    int quantity;
};

Setup setup(Target t) {
    // The first call starts both slaves whichever target is asked for, and later calls reuse them.
    // The null argument ends the slave's argument list after its program name, so it runs in its
    // plain mode, with registers that stay the same.
    static Slave loop(RANVEX_LOOP_SLAVE, nullptr);
    // With the variable unset, getenv gives null and Slave returns early with port 0, so only the
    // test peer's benchmarks are skipped.
    static Slave peer(std::getenv("RANVEX_MODBUS_TEST_PEER"), "tcp");
    // 125 registers, 250 data bytes, is the most one Modbus read may ask for.
    if (t == Target::LoopSlave) return {loop, 125};
    return {peer, 100};
}

void BM_RanvexTcpClient(benchmark::State& state, Target target) {
    auto [slave, quantity] = setup(target);
    if (slave.port == 0) {
        state.SkipWithError("slave did not start (RANVEX_MODBUS_TEST_PEER names the test peer)");
        return;
    }
    mb::TCPClientHandler handler("127.0.0.1:" + std::to_string(slave.port));
    handler.Timeout = std::chrono::milliseconds(1000);
    mb::client c(handler);
    // Nothing connects the handler before this loop, so opening the connection is left to the
    // first read and is timed with it. The libmodbus loop below connects beforehand.
    for (auto _ : state) {
        auto r = c.ReadHoldingRegisters(1, 0, static_cast<std::uint16_t>(quantity));
        // The answer is raw bytes, two per register: 125 registers must give 250.
        if (!r || r->size() != 2u * static_cast<size_t>(quantity)) {
            state.SkipWithError(r ? "short answer" : r.error().message.c_str());
            // SkipWithError does not leave a range-for over state by itself, so the break is
            // needed.
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    (void)handler.Close();
    state.SetItemsProcessed(state.iterations());
}
// Wall time is what counts: the client mostly waits on its socket, and its CPU time would leave
// that wait out.
BENCHMARK_CAPTURE(BM_RanvexTcpClient, loop_slave_125, Target::LoopSlave)->UseRealTime();
BENCHMARK_CAPTURE(BM_RanvexTcpClient, test_peer_100, Target::TestPeer)->UseRealTime();

void BM_LibmodbusClient(benchmark::State& state, Target target) {
    auto [slave, quantity] = setup(target);
    if (slave.port == 0) {
        state.SkipWithError("slave did not start (RANVEX_MODBUS_TEST_PEER names the test peer)");
        return;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", slave.port);
    modbus_set_slave(ctx, 1);
    // One second and zero microseconds, the same limit as our client's 1000 ms.
    modbus_set_response_timeout(ctx, 1, 0);
    if (modbus_connect(ctx) != 0) {
        state.SkipWithError(modbus_strerror(errno));
        modbus_free(ctx);
        return;
    }
    // Sized for the largest legal read, so either target's quantity fits.
    uint16_t regs[MODBUS_MAX_READ_REGISTERS];
    for (auto _ : state) {
        // The call returns the number of registers read, or -1 with errno set.
        if (modbus_read_registers(ctx, 0, quantity, regs) != quantity) {
            state.SkipWithError(modbus_strerror(errno));
            break;
        }
        benchmark::DoNotOptimize(regs);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_LibmodbusClient, loop_slave_125, Target::LoopSlave)->UseRealTime();
BENCHMARK_CAPTURE(BM_LibmodbusClient, test_peer_100, Target::TestPeer)->UseRealTime();

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Both clients at once on the loop slave, in alternating blocks, so a busy machine slows
// them alike. Counters are requests per second of each and their ratio.
void BM_PairedOursVsLibmodbus(benchmark::State& state) {
    // One iteration is 64 reads by our client and then 64 by libmodbus, so the reported time per
    // iteration covers 128 requests. Reading the clock per block keeps its cost out of the single
    // requests.
    constexpr int kBlock = 64;
    constexpr int kQuantity = 125;
    auto [slave, quantity] = setup(Target::LoopSlave);
    if (slave.port == 0) {
        state.SkipWithError("slave did not start");
        return;
    }
    mb::TCPClientHandler handler("127.0.0.1:" + std::to_string(slave.port));
    handler.Timeout = std::chrono::milliseconds(1000);
    mb::client c(handler);
    // Connecting here keeps the connection's cost out of the first block.
    if (auto connected = handler.Connect(); !connected) {
        state.SkipWithError(connected.error().message.c_str());
        return;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", slave.port);
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 1, 0);
    // Both connections stay open together, which works because the loop slave forks a process for
    // each master.
    if (modbus_connect(ctx) != 0) {
        state.SkipWithError(modbus_strerror(errno));
        modbus_free(ctx);
        return;
    }
    uint16_t regs[kQuantity];
    double ours = 0, theirs = 0;
    std::int64_t requests = 0;
    for (auto _ : state) {
        const double t0 = wallSeconds();
        for (int i = 0; i < kBlock; ++i) {
            auto r = c.ReadHoldingRegisters(1, 0, kQuantity);
            // A failure is only recorded here; the block runs to its end and the check after both
            // blocks stops the run.
            if (!r) state.SkipWithError(r.error().message.c_str());
            benchmark::DoNotOptimize(r);
        }
        // t1 ends our block and starts theirs, so no time falls between the two.
        const double t1 = wallSeconds();
        for (int i = 0; i < kBlock; ++i)
            if (modbus_read_registers(ctx, 0, kQuantity, regs) != kQuantity) state.SkipWithError(modbus_strerror(errno));
        const double t2 = wallSeconds();
        ours += t1 - t0;
        theirs += t2 - t1;
        requests += kBlock;
        if (state.error_occurred()) break;
    }
    modbus_close(ctx);
    modbus_free(ctx);
    (void)handler.Close();
    state.counters["ours_req_per_s"] = static_cast<double>(requests) / ours;
    state.counters["libmodbus_req_per_s"] = static_cast<double>(requests) / theirs;
    // Both sides made the same number of requests, so the count cancels out of the ratio. With 0.5
    // s for ours and 0.6 s for theirs it is 1.2; above 1 our client is faster.
    state.counters["ours_over_libmodbus"] = theirs / ours;
}
BENCHMARK(BM_PairedOursVsLibmodbus)->UseRealTime();

}  // namespace
