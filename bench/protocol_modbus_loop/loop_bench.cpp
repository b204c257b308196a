// Back-to-back reads of 125 holding registers over loopback TCP: our client against a plain
// libmodbus client loop, both talking to the same libmodbus slave.
#include <errno.h>
#include <modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/modbus/client.h"
#include "internal/modbus/client_handler.h"

namespace {

namespace mb = ranvex::internal::modbus;

constexpr int kQuantity = 125;

struct Slave {
    pid_t pid = -1;
    int port = 0;

    Slave() {
        int out[2];
        if (pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execl(RANVEX_LOOP_SLAVE, RANVEX_LOOP_SLAVE, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buf[64];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        if (line.rfind("READY ", 0) == 0) port = std::stoi(line.substr(6));
    }

    ~Slave() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

Slave& slave() {
    static Slave s;
    return s;
}

void BM_RanvexTcpClient(benchmark::State& state) {
    if (slave().port == 0) {
        state.SkipWithError("slave did not start");
        return;
    }
    mb::TCPClientHandler handler("127.0.0.1:" + std::to_string(slave().port));
    handler.Timeout = std::chrono::milliseconds(1000);
    mb::client c(handler);
    for (auto _ : state) {
        auto r = c.ReadHoldingRegisters(1, 0, kQuantity);
        if (!r || r->size() != 2 * kQuantity) {
            state.SkipWithError(r ? "short answer" : r.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    (void)handler.Close();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RanvexTcpClient)->UseRealTime();

void BM_LibmodbusClient(benchmark::State& state) {
    if (slave().port == 0) {
        state.SkipWithError("slave did not start");
        return;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", slave().port);
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 1, 0);
    if (modbus_connect(ctx) != 0) {
        state.SkipWithError(modbus_strerror(errno));
        modbus_free(ctx);
        return;
    }
    uint16_t regs[kQuantity];
    for (auto _ : state) {
        if (modbus_read_registers(ctx, 0, kQuantity, regs) != kQuantity) {
            state.SkipWithError(modbus_strerror(errno));
            break;
        }
        benchmark::DoNotOptimize(regs);
    }
    modbus_close(ctx);
    modbus_free(ctx);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibmodbusClient)->UseRealTime();

}  // namespace
