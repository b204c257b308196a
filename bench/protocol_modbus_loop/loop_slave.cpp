// A libmodbus TCP slave for request-loop benchmarks: 256 holding registers, register i =
// 0x4366 + i % 7 (so a pair of them reads as a float of about 230, a word as 17254 to 17260),
// each master served by its own process, nothing logged. Prints "READY <port>" once listening.
// With the argument "changing", every register steps by one after each answer, so every
// read sees new registers; with "every", each unit id has registers of its own, and the bits
// of the registers an answer carried flip after it, so every value a unit's next read of the
// same registers finds (bit fields too) differs from the one before.
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

modbus_mapping_t* copyOf(const modbus_mapping_t* m) {
    modbus_mapping_t* c = modbus_mapping_new(0, 0, m->nb_registers, 0);
    std::memcpy(c->tab_registers, m->tab_registers, sizeof(uint16_t) * static_cast<size_t>(m->nb_registers));
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const bool changing = argc > 1 && std::strcmp(argv[1], "changing") == 0;
    const bool every = argc > 1 && std::strcmp(argv[1], "every") == 0;
    constexpr int kSize = 256;
    prctl(PR_SET_NAME, "loop_slave");  // apart from the masters in a profile
    modbus_mapping_t* m = modbus_mapping_new(0, 0, kSize, 0);
    for (int i = 0; i < kSize; ++i) m->tab_registers[i] = static_cast<uint16_t>(0x4366 + i % 7);
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
    int listener = modbus_tcp_listen(ctx, 1);
    if (listener < 0) return 1;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("READY %d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    signal(SIGCHLD, SIG_IGN);  // served masters' processes are reaped by the system
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    modbus_mapping_t* units[256] = {};  // "every": each unit's registers, made on its first request
    while (true) {
        int s = modbus_tcp_accept(ctx, &listener);
        if (s < 0) return 1;
        if (fork() != 0) {
            close(s);
            continue;
        }
        close(listener);
        while (true) {
            int n = modbus_receive(ctx, query);
            if (n > 0) {
                if (!every) {
                    modbus_reply(ctx, query, n, m);
                    if (changing)
                        for (int i = 0; i < kSize; ++i) ++m->tab_registers[i];
                    continue;
                }
                // MBAP header, then function, start and count.
                const int unit = query[6];
                if (units[unit] == nullptr) units[unit] = copyOf(m);
                modbus_reply(ctx, query, n, units[unit]);
                if (n >= 12 && query[7] == 0x03) {
                    const int start = query[8] << 8 | query[9];
                    const int count = query[10] << 8 | query[11];
                    for (int i = start; i < start + count && i < kSize; ++i)
                        units[unit]->tab_registers[i] = static_cast<uint16_t>(~units[unit]->tab_registers[i]);
                }
            }
            else if (n < 0) break;  // the master went away
        }
        return 0;
    }
}
