// A Modbus slave on libmodbus for tests. Usage:
//   ranvex_libmodbus_slave tcp            listens on a free loopback port
//   ranvex_libmodbus_slave rtu DEVICE     serves unit 1 on a serial device at 115200 8N1
// Prints "READY [port]" once serving and "REQ <hex>" for every request it receives.
// Data: holding register i = 1000 + i, input register i = 2000 + i, coil i = (i % 3 == 0),
// discrete input i = (i % 2 == 0) for i < 100. A read of holding register 77 is answered
// with exception 4.
#include <arpa/inet.h>
#include <errno.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kSize = 100;

modbus_mapping_t* makeMapping() {
    modbus_mapping_t* m = modbus_mapping_new(kSize, kSize, kSize, kSize);
    for (int i = 0; i < kSize; ++i) {
        m->tab_bits[i] = i % 3 == 0;
        m->tab_input_bits[i] = i % 2 == 0;
        m->tab_registers[i] = static_cast<uint16_t>(1000 + i);
        m->tab_input_registers[i] = static_cast<uint16_t>(2000 + i);
    }
    return m;
}

void logRequest(const uint8_t* q, int n) {
    std::string hex;
    char two[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", q[i]);
        hex += two;
    }
    std::printf("REQ %s\n", hex.c_str());
    std::fflush(stdout);
}

void answer(modbus_t* ctx, modbus_mapping_t* m, const uint8_t* q, int n) {
    logRequest(q, n);
    const int off = modbus_get_header_length(ctx);
    const int function = q[off];
    const int address = q[off + 1] << 8 | q[off + 2];
    if (function == 3 && address == 77) {
        modbus_reply_exception(ctx, q, MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE);
        return;
    }
    modbus_reply(ctx, q, n, m);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    modbus_mapping_t* m = makeMapping();
    uint8_t query[MODBUS_MAX_ADU_LENGTH];

    if (mode == "tcp") {
        modbus_t* ctx = modbus_new_tcp("127.0.0.1", 0);
        int listener = modbus_tcp_listen(ctx, 1);
        if (listener < 0) return 1;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        std::printf("READY %d\n", ntohs(a.sin_port));
        std::fflush(stdout);
        while (true) {
            int s = modbus_tcp_accept(ctx, &listener);
            if (s < 0) return 1;
            while (true) {
                int n = modbus_receive(ctx, query);
                if (n > 0) answer(ctx, m, query, n);
                else if (n < 0) break;  // the master went away
            }
            close(s);
        }
    }
    if (mode == "rtu" && argc >= 3) {
        modbus_t* ctx = modbus_new_rtu(argv[2], 115200, 'N', 8, 1);
        modbus_set_slave(ctx, 1);
        if (modbus_connect(ctx) != 0) {
            std::fprintf(stderr, "connect %s: %s\n", argv[2], modbus_strerror(errno));
            return 1;
        }
        std::printf("READY\n");
        std::fflush(stdout);
        while (true) {
            int n = modbus_receive(ctx, query);
            if (n > 0) answer(ctx, m, query, n);
            else if (n < 0) modbus_flush(ctx);  // a damaged frame: drop it and wait for the next
        }
    }
    return 2;
}
