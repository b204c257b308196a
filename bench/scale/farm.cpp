// A farm of Modbus TCP gateways for scale runs, on libmodbus.
//
//   farm --port BASE --gateways G --slaves S --layout FILE [--stamps FILE] [--reads FILE] [--marker ADDR]
//
// Gateway g listens on 127.0.0.1:BASE+g and answers for unit ids 1..S, each unit with
// holding registers of its own. The layout file holds one line "address initial step" per
// register that is set: every register starts at its initial value, and once a second
// each register with a non-zero step grows by that step. The marker register of every
// unit is set to a running count instead, at a phase of the second of its own, and each
// such change is written to the stamps file as "<CLOCK_MONOTONIC ns> <gateway> <unit>
// <value>"; each answered read that covers a marker is written to the reads file in the
// same form, with the marker value it carried. Standard input takes commands: "stats"
// prints "STATS <requests> <registers> <connections> <errors>" (totals since start),
// "quit" ends the farm. "READY" is printed once every gateway listens.
#include <modbus.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRegisters = 1000;

struct Cell {
    int address = 0;
    uint16_t initial = 0;
    uint16_t step = 0;
};

struct Gateway {
    int port = 0;
    modbus_t* ctx = nullptr;
    int listener = -1;
    std::mutex mu;                              // guards the registers of units
    std::vector<modbus_mapping_t*> units;       // index unit - 1
};

std::atomic<bool> stopping{false};
std::atomic<uint64_t> requests{0};
std::atomic<uint64_t> registers{0};
std::atomic<uint64_t> connections{0};
std::atomic<uint64_t> errors{0};
int marker = 0;
FILE* reads = nullptr;  // written by gateway threads under reads_mu
std::mutex reads_mu;

int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

void Serve(Gateway* gw, size_t index) {
    modbus_t* ctx = gw->ctx;
    int listener = gw->listener;
    const int header = modbus_get_header_length(ctx);
    std::vector<int> clients;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stopping.load()) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(listener, &set);
        int top = listener;
        for (int fd : clients) {
            FD_SET(fd, &set);
            top = std::max(top, fd);
        }
        timeval tv{0, 200000};
        int n = select(top + 1, &set, nullptr, nullptr, &tv);
        if (n <= 0) continue;
        if (FD_ISSET(listener, &set)) {
            int fd = modbus_tcp_accept(ctx, &listener);
            if (fd >= 0) {
                clients.push_back(fd);
                connections.fetch_add(1);
            }
        }
        for (size_t i = 0; i < clients.size();) {
            int fd = clients[i];
            if (!FD_ISSET(fd, &set)) {
                ++i;
                continue;
            }
            modbus_set_socket(ctx, fd);
            int len = modbus_receive(ctx, query);
            if (len < 0) {
                close(fd);
                clients.erase(clients.begin() + static_cast<long>(i));
                continue;
            }
            ++i;
            if (len == 0) continue;
            int unit = query[header - 1];
            int function = query[header];
            if (unit < 1 || unit > static_cast<int>(gw->units.size())) {
                modbus_reply_exception(ctx, query, MODBUS_EXCEPTION_GATEWAY_TARGET);
                errors.fetch_add(1);
                continue;
            }
            int rc;
            uint16_t seen = 0;
            {
                std::lock_guard lock(gw->mu);
                modbus_mapping_t* m = gw->units[static_cast<size_t>(unit - 1)];
                rc = modbus_reply(ctx, query, len, m);
                seen = m->tab_registers[marker];
            }
            const int first = (query[header + 1] << 8) | query[header + 2];
            const int count = (query[header + 3] << 8) | query[header + 4];
            if (reads != nullptr && rc > 0 && function == MODBUS_FC_READ_HOLDING_REGISTERS && first <= marker &&
                marker < first + count) {
                std::lock_guard lock(reads_mu);
                std::fprintf(reads, "%lld %zu %d %u\n", static_cast<long long>(MonotonicNs()), index, unit, seen);
            }
            requests.fetch_add(1);
            if (rc < 0 || (function != MODBUS_FC_READ_HOLDING_REGISTERS && function != MODBUS_FC_READ_INPUT_REGISTERS)) {
                if (rc < 0) errors.fetch_add(1);
                continue;
            }
            registers.fetch_add(static_cast<unsigned>(count));
        }
    }
    for (int fd : clients) close(fd);
    close(listener);
    modbus_free(ctx);
}

// Once a second every stepping register grows; the marker of unit k of gateway g changes
// at phase (k-th of all units) / (all units) of the second, and is stamped.
void Change(std::vector<std::unique_ptr<Gateway>>* gws, const std::vector<Cell>* cells, FILE* stamps) {
    const size_t per = (*gws)[0]->units.size();
    const size_t total = gws->size() * per;
    const int64_t start = MonotonicNs();
    uint16_t count = 0;
    for (int64_t second = 1; !stopping.load(); ++second) {
        ++count;
        for (size_t k = 0; k < total && !stopping.load(); ++k) {
            // units in an order that spreads neighbours over the second
            size_t unit_index = (k * 7919) % total;
            int64_t due = start + second * 1000000000 + static_cast<int64_t>(k) * 1000000000 / static_cast<int64_t>(total);
            int64_t now = MonotonicNs();
            if (due > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
            Gateway& gw = *(*gws)[unit_index / per];
            modbus_mapping_t* m = gw.units[unit_index % per];
            {
                std::lock_guard lock(gw.mu);
                for (const Cell& c : *cells)
                    if (c.step != 0 && c.address != marker)
                        m->tab_registers[c.address] = static_cast<uint16_t>(m->tab_registers[c.address] + c.step);
                m->tab_registers[marker] = count;
            }
            if (stamps != nullptr)
                std::fprintf(stamps, "%lld %zu %zu %u\n", static_cast<long long>(MonotonicNs()), unit_index / per,
                             unit_index % per + 1, count);
        }
        if (stamps != nullptr) std::fflush(stamps);
        if (reads != nullptr) {
            std::lock_guard lock(reads_mu);
            std::fflush(reads);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int base = 21000, gateways = 20, slaves = 10;
    std::string layout, stamps_path, reads_path;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--port") base = std::atoi(v.c_str());
        else if (k == "--gateways") gateways = std::atoi(v.c_str());
        else if (k == "--slaves") slaves = std::atoi(v.c_str());
        else if (k == "--layout") layout = v;
        else if (k == "--stamps") stamps_path = v;
        else if (k == "--reads") reads_path = v;
        else if (k == "--marker") marker = std::atoi(v.c_str());
        else {
            std::fprintf(stderr, "unknown option %s\n", k.c_str());
            return 2;
        }
    }
    std::vector<Cell> cells;
    if (!layout.empty()) {
        FILE* f = std::fopen(layout.c_str(), "r");
        if (f == nullptr) {
            std::perror(layout.c_str());
            return 2;
        }
        int a;
        unsigned init, step;
        while (std::fscanf(f, "%d %u %u", &a, &init, &step) == 3)
            if (a >= 0 && a < kRegisters) cells.push_back({a, static_cast<uint16_t>(init), static_cast<uint16_t>(step)});
        std::fclose(f);
    }
    if (marker < 0 || marker >= kRegisters) marker = 0;
    FILE* stamps = stamps_path.empty() ? nullptr : std::fopen(stamps_path.c_str(), "w");
    reads = reads_path.empty() ? nullptr : std::fopen(reads_path.c_str(), "w");
    std::vector<std::unique_ptr<Gateway>> gws;
    for (int g = 0; g < gateways; ++g) {
        auto gw = std::make_unique<Gateway>();
        gw->port = base + g;
        gw->ctx = modbus_new_tcp("127.0.0.1", gw->port);
        gw->listener = modbus_tcp_listen(gw->ctx, 64);
        if (gw->listener < 0) {
            std::fprintf(stderr, "listen on %d: %s\n", gw->port, modbus_strerror(errno));
            return 2;
        }
        for (int s = 0; s < slaves; ++s) {
            modbus_mapping_t* m = modbus_mapping_new(0, 0, kRegisters, kRegisters);
            for (const Cell& c : cells) {
                m->tab_registers[c.address] = c.initial;
                m->tab_input_registers[c.address] = c.initial;
            }
            gw->units.push_back(m);
        }
        gws.push_back(std::move(gw));
    }
    std::vector<std::thread> threads;
    for (size_t g = 0; g < gws.size(); ++g) threads.emplace_back(Serve, gws[g].get(), g);
    std::printf("READY\n");
    std::fflush(stdout);
    std::thread changer(Change, &gws, &cells, stamps);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "stats") {
            std::printf("STATS %llu %llu %llu %llu\n", static_cast<unsigned long long>(requests.load()),
                        static_cast<unsigned long long>(registers.load()),
                        static_cast<unsigned long long>(connections.load()),
                        static_cast<unsigned long long>(errors.load()));
            std::fflush(stdout);
        } else if (line == "quit") {
            break;
        }
    }
    stopping = true;
    changer.join();
    for (auto& t : threads) t.join();
    if (stamps != nullptr) std::fclose(stamps);
    if (reads != nullptr) std::fclose(reads);
    return 0;
}
