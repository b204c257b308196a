// The master against slaves nobody here wrote: pymodbus (TCP, RTU and ASCII over a
// pseudo-terminal pair) and libmodbus (TCP and RTU).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/modbus/client.h"
#include "internal/modbus/client_handler.h"
#include "peers/modbus/peer_process.h"
#include "peers/modbus/pty_pair.h"

namespace {

using namespace ranvex::internal::modbus;
using ranvex::ErrorKind;
using ranvex::testpeers::PeerProcess;
using ranvex::testpeers::PtyPair;
using namespace std::chrono_literals;

const std::string kPymodbusPeer = RANVEX_TEST_SOURCE_DIR "/peers/modbus/pymodbus_peer.py";

// Packs registers high byte first, as Modbus carries them: words({1005}) gives 0x03, 0xED. The
// same helper builds both write payloads and expected read data.
Bytes words(std::initializer_list<std::uint16_t> ws) {
    Bytes out;
    for (auto w : ws) {
        out.push_back(static_cast<std::uint8_t>(w >> 8));
        out.push_back(static_cast<std::uint8_t>(w));
    }
    return out;
}

// Every function code against a slave holding the shared test data set:
// holding register i = 1000 + i, input register i = 2000 + i, coil i = (i % 3 == 0),
// discrete input i = (i % 2 == 0).
void exerciseAllFunctions(client& c, std::uint8_t slave) {
    // ASSERT_TRUE returns only from this lambda, so a failed answer is reported without touching
    // *r and the remaining requests still go out. The log tests count on that fixed sequence of
    // requests.
    auto check = [](const Outcome<Bytes>& r, const Bytes& want, const char* what) {
        ASSERT_TRUE(r) << what << ": " << r.error().message;
        EXPECT_EQ(*r, want) << what;
    };
    // Coils 0..9: 1 0 0 1 0 0 1 0 | 0 1 -> 0x49, 0x02.
    check(c.ReadCoils(slave, 0, 10), {0x49, 0x02}, "read coils");
    // Inputs 1..9: 0 1 0 1 0 1 0 1 | 0 -> 0xAA, 0x00.
    check(c.ReadDiscreteInputs(slave, 1, 9), {0xAA, 0x00}, "read discrete inputs");
    // Read answers reach the caller without their byte count: registers 5 to 7 come back as
    // exactly six bytes, 1005, 1006 and 1007.
    check(c.ReadHoldingRegisters(slave, 5, 3), words({1005, 1006, 1007}), "read holding registers");
    check(c.ReadInputRegisters(slave, 98, 2), words({2098, 2099}), "read input registers");

    // A single write returns the value the slave echoed, so the expected bytes equal the value
    // sent. 0xFF00 is the Modbus code for on, 0x0000 for off.
    check(c.WriteSingleCoil(slave, 1, 0xFF00), {0xFF, 0x00}, "write single coil");
    check(c.WriteSingleRegister(slave, 10, 0xBEEF), {0xBE, 0xEF}, "write single register");
    // Bits go out lowest first: 0x0F sets coils 20 to 23 and clears 24 to 27, 0x03 sets 28 and 29.
    // A multiple write answers with the quantity, here 10 = 0x000A, not with the data.
    check(c.WriteMultipleCoils(slave, 20, 10, Bytes{0x0F, 0x03}), {0x00, 0x0A}, "write multiple coils");
    check(c.WriteMultipleRegisters(slave, 30, 2, words({7, 8})), {0x00, 0x02}, "write multiple registers");

    // Coils 0..2 after writing coil 1: 1 1 0; coils 20..29 as written.
    check(c.ReadCoils(slave, 0, 3), {0x03}, "coils after write");
    check(c.ReadCoils(slave, 20, 10), {0x0F, 0x03}, "coils 20..29 after write");
    check(c.ReadHoldingRegisters(slave, 10, 1), words({0xBEEF}), "register after write");
    check(c.ReadHoldingRegisters(slave, 30, 2), words({7, 8}), "registers after write");
    // Coil 1 returns to its starting value, so the reads at the top would still match if the
    // exercise ran again on the same slave. Registers 10, 30 and 31 and coils 20 to 29 keep what
    // was written.
    check(c.WriteSingleCoil(slave, 1, 0x0000), {0x00, 0x00}, "coil off");

    // Beyond the data: the slave's own exception answer.
    auto beyond = c.ReadHoldingRegisters(slave, 100, 1);
    // The data ends at register 99. The reported function is 131 because an exception answer sets
    // the top bit of the request's code: 0x80 + 3 = 131.
    ASSERT_FALSE(beyond);
    ASSERT_TRUE(beyond.error().exception) << beyond.error().message;
    EXPECT_EQ(beyond.error().message, "modbus: exception '2' (illegal data address), function '131'");
}

// Starts a slave process and learns its port from the line it prints. The port stays 0 when no
// such line comes, so a test must check it before building an address.
struct PymodbusTcp {
    PeerProcess peer;
    int port = 0;
    explicit PymodbusTcp(std::vector<std::string> extra = {})
        : peer([&] {
              std::vector<std::string> argv = {"/usr/bin/python3", kPymodbusPeer, "--mode", "tcp"};
              argv.insert(argv.end(), extra.begin(), extra.end());
              return argv;
          }()) {
        // "READY " is six characters long, so the port number starts at index 6. Waiting for the
        // line also keeps the master from connecting before the slave announces itself.
        if (auto line = peer.WaitFor("READY ")) port = std::stoi(line->substr(6));
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
};

TEST(PymodbusTcp, AllFunctionCodes) {
    PymodbusTcp server;
    ASSERT_NE(server.port, 0);
    TCPClientHandler h(server.Address());
    h.Timeout = 3s;
    ASSERT_TRUE(h.Connect());
    client c(h);
    exerciseAllFunctions(c, 1);
    ASSERT_TRUE(h.Close());
}

// The first request gives up after 300 ms while its answer is held back for 1.0 s. The second
// waits up to 5 s on the same handler, so it is the one that reads the old answer, and the
// transaction ids expose the mix-up.
TEST(PymodbusTcp, LateAnswerShowsAsEarlierTransaction) {
    PymodbusTcp server({"--manipulate", "late-first", "--late-delay", "1.0"});
    ASSERT_NE(server.port, 0);
    TCPClientHandler h(server.Address());
    h.Timeout = 300ms;
    client c(h);
    // There is no Connect call here: the first request opens the link.
    auto first = c.ReadHoldingRegisters(1, 0, 1);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(first.error().source, Source::Network);

    h.Timeout = 5s;
    auto second = c.ReadHoldingRegisters(1, 0, 1);
    ASSERT_FALSE(second);
    ASSERT_TRUE(second.error().tranId) << second.error().message;
    // The ids count up from 1 per handler, so the request that timed out was 1 and the one now
    // waiting is 2.
    EXPECT_EQ(second.error().tranId->ReqTranId, 2);
    EXPECT_EQ(second.error().tranId->ResTranId, 1);
}

// The slave answers in time but under another id. The data must then be refused with both ids in
// the error, although the rest of the exchange succeeded.
TEST(PymodbusTcp, WrongTransactionId) {
    PymodbusTcp server({"--manipulate", "wrong-id"});
    ASSERT_NE(server.port, 0);
    TCPClientHandler h(server.Address());
    h.Timeout = 3s;
    client c(h);
    auto r = c.ReadHoldingRegisters(1, 0, 1);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().tranId);
    EXPECT_EQ(r.error().message, "modbus: response transaction id 101 does not match request 1");
}

// A pymodbus slave on one end of a pseudo-terminal pair; the master uses the other.
struct PymodbusSerial {
    // Declared before the process, so it is destroyed after it and the terminal pair outlives the
    // slave that uses its B end.
    PtyPair pty;
    std::unique_ptr<PeerProcess> peer;
    bool ready = false;
    PymodbusSerial(const std::string& mode, std::vector<std::string> extra = {}) {
        // Without a terminal pair no process is started: peer stays null and ready stays false,
        // which the tests assert on before they use the slave.
        if (!pty.Ready()) return;
        std::vector<std::string> argv = {"/usr/bin/python3", kPymodbusPeer, "--mode", mode, "--device", pty.B()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        peer = std::make_unique<PeerProcess>(argv);
        // The wait comes before any request, so the master does not write to the line until the
        // slave has reported itself up.
        ready = peer->WaitFor("READY").has_value();
    }
};

// A template lets the RTU and ASCII handlers share one set of line settings. It also sets Timeout,
// so a test that wants another value must assign it after this call.
template <class Handler>
void configureSerial(Handler& h) {
    h.BaudRate = 115200;
    h.DataBits = 8;
    h.StopBits = 1;
    h.Parity = "N";
    h.Timeout = 1s;
}

TEST(PymodbusSerial, RtuAllFunctionCodes) {
    PymodbusSerial slave("rtu");
    ASSERT_TRUE(slave.ready);
    RTUClientHandler h(slave.pty.A());
    configureSerial(h);
    ASSERT_TRUE(h.Connect());
    client c(h);
    exerciseAllFunctions(c, 1);

    // Nobody answers for another unit on the line.
    h.Timeout = 200ms;
    auto other = c.ReadHoldingRegisters(2, 0, 1);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "serial: timeout");
    ASSERT_TRUE(h.Close());
}

TEST(PymodbusSerial, AsciiAllFunctionCodes) {
    PymodbusSerial slave("ascii");
    ASSERT_TRUE(slave.ready);
    ASCIIClientHandler h(slave.pty.A());
    configureSerial(h);
    client c(h);
    exerciseAllFunctions(c, 1);

    h.Timeout = 200ms;
    auto other = c.ReadHoldingRegisters(2, 0, 1);
    ASSERT_FALSE(other);
    // Silence looks different in ASCII: the transport hands back an empty frame and the length
    // check rejects it, where RTU reports a serial time-out.
    EXPECT_EQ(other.error().message, "modbus: response length '0' does not meet minimum '9'");
}

TEST(PymodbusSerial, DamagedChecksAndWrongSlave) {
    struct Case {
        // Only the start of the message is compared, since the check values quoted after it depend
        // on the frame.
        std::string mode, manipulate, wantPrefix;
    } cases[] = {
        {"rtu", "bad-check", "modbus: response crc '"},
        {"ascii", "bad-check", "modbus: response lrc '"},
        {"rtu", "wrong-id", "modbus: response slave id '2' does not match request '1'"},
        {"ascii", "wrong-id", "modbus: response slave id '2' does not match request '1'"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.mode + " " + k.manipulate);
        PymodbusSerial slave(k.mode, {"--manipulate", k.manipulate});
        ASSERT_TRUE(slave.ready);
        // The line settings are applied to the concrete handler before it moves into the base
        // pointer, after which both modes share the rest of the loop body. The client works on the
        // object h owns, so h has to outlive it.
        std::unique_ptr<ClientHandler> h;
        if (k.mode == "rtu") {
            auto r = std::make_unique<RTUClientHandler>(slave.pty.A());
            configureSerial(*r);
            h = std::move(r);
        } else {
            auto a = std::make_unique<ASCIIClientHandler>(slave.pty.A());
            configureSerial(*a);
            h = std::move(a);
        }
        client c(*h);
        auto r = c.ReadHoldingRegisters(1, 0, 2);
        ASSERT_FALSE(r);
        // rfind with position 0 can match only at the start of the string, which makes this a
        // prefix test.
        EXPECT_EQ(r.error().message.rfind(k.wantPrefix, 0), 0u) << r.error().message;
        // The bytes did arrive, so the error must be attributed to the frame and not to the serial
        // line.
        EXPECT_EQ(r.error().source, Source::Frame);
    }
}

#ifdef RANVEX_LIBMODBUS_SLAVE
// Requests the libmodbus slave logged, as hex lines.
std::vector<std::string> loggedRequests(PeerProcess& peer, std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
        auto line = peer.WaitFor("REQ ", 5s);
        if (!line) break;
        out.push_back(line->substr(4));
    }
    return out;
}

TEST(LibmodbusSlave, TcpAllFunctionCodesAndExceptionReply) {
    PeerProcess peer({RANVEX_LIBMODBUS_SLAVE, "tcp"});
    auto ready = peer.WaitFor("READY ");
    ASSERT_TRUE(ready);
    TCPClientHandler h("127.0.0.1:" + ready->substr(6));
    h.Timeout = 3s;
    client c(h);
    exerciseAllFunctions(c, 1);
    // Register 77 lies inside the range other reads use, yet this slave answers it with exception
    // 4, which tests a refusal other than an illegal address.
    auto refused = c.ReadHoldingRegisters(1, 77, 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "modbus: exception '4' (server device failure), function '131'");
    ASSERT_TRUE(h.Close());

    // 14 requests of the exercise, then the refused read, byte for byte.
    auto log = loggedRequests(peer, 15);
    ASSERT_EQ(log.size(), 15u);
    // Transaction 1, protocol 0, six bytes to follow, then unit 1, function 1, start 0 and
    // quantity 10 (000a).
    EXPECT_EQ(log[0], "00010000000601010000000a");
    // The seventh request has id 7. Length 9 covers unit, function, start 20 (0014), quantity 10,
    // byte count 2 and the two data bytes 0f03.
    EXPECT_EQ(log[6], "000700000009010f0014000a020f03");
    EXPECT_EQ(log[7], "00080000000b0110001e00020400070008");
    // Id 15 (000f) shows that no request was repeated or skipped: 14 from the exercise plus this
    // read of two registers from 77 (4d).
    EXPECT_EQ(log[14], "000f00000006010300" "4d0002");
}

TEST(LibmodbusSlave, RtuAllFunctionCodes) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ready());
    PeerProcess peer({RANVEX_LIBMODBUS_SLAVE, "rtu", pty.B()});
    ASSERT_TRUE(peer.WaitFor("READY"));
    RTUClientHandler h(pty.A());
    configureSerial(h);
    client c(h);
    exerciseAllFunctions(c, 1);
    auto refused = c.ReadHoldingRegisters(1, 77, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().exception->ExceptionCode, 4);
    ASSERT_TRUE(h.Close());

    auto log = loggedRequests(peer, 15);
    ASSERT_EQ(log.size(), 15u);
    // An RTU request has no transaction header: unit 1, function 3, start 5, quantity 3, then the
    // two CRC bytes.
    EXPECT_EQ(log[2], "010300050003" "15ca");
}

// Collects a link's frame dumps as text2pcap input, marking our frames outbound.
struct WireLog {
    std::mutex mu;
    std::string text;  // guarded by mu
    LinkLogger Logger() {
        return [this](LogLevel, const std::string& m) {
            const std::string sending = "modbus: sending ", received = "modbus: received ";
            std::string hex;
            char dir;
            if (m.rfind(sending, 0) == 0) {
                dir = 'O';
                hex = m.substr(sending.size());
            } else if (m.rfind(received, 0) == 0) {
                dir = 'I';
                hex = m.substr(received.size());
            } else {
                // Log messages other than sent or received frames are no packets and are dropped.
                return;
            }
            std::lock_guard l(mu);
            text += dir;
            // Offset 000000 starts a new packet for text2pcap, and the letter before it gives the
            // direction. A sent 0103 becomes "O", then "000000 01 03".
            text += "\n000000";
            for (std::size_t i = 0; i + 1 < hex.size(); i += 2) text += " " + hex.substr(i, 2);
            text += "\n";
        };
    }
};

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is not passed on, so callers judge by the text.
std::string run(const std::string& command) {
    std::string out;
    FILE* f = ::popen(command.c_str(), "r");
    if (f == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
}

// Dissects the dump with tshark; returns the expert summary and the function codes seen.
struct Dissection {
    std::string expert;
    std::set<int> functions;
};
Dissection dissect(const std::string& dump, const std::string& options) {
    // The process id in the name keeps test processes running side by side out of each other's
    // files.
    auto dir = std::filesystem::temp_directory_path() / ("ranvex-wire-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto txt = dir / "frames.txt", pcap = dir / "frames.pcap";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before text2pcap reads it.
    std::ofstream(txt) << dump;
    // Every frame gets made-up IP and TCP headers with port 1502, the port that the callers'
    // options tie to the Modbus dissector.
    run("text2pcap -q -D -4 127.0.0.1,127.0.0.2 -T 1502,40000 " + txt.string() + " " + pcap.string() + " 2>&1");
    Dissection d;
    d.expert = run("tshark -r " + pcap.string() + " " + options + " -q -z expert,warn 2>/dev/null");
    std::string codes = run("tshark -r " + pcap.string() + " " + options + " -T fields -e modbus.func_code 2>/dev/null");
    std::size_t at = 0;
    while (at < codes.size()) {
        auto nl = codes.find('\n', at);
        std::string line = codes.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        // Packets without a Modbus function give an empty line and are skipped; stoi would throw
        // on one. Repeats collapse in the set, so "3", "", "3", "16" leaves 3 and 16.
        if (!line.empty()) d.functions.insert(std::stoi(line));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    std::filesystem::remove_all(dir);
    return d;
}

// Looks for the headings tshark prints above warnings and errors. An empty report passes too, so
// the tests also compare the function codes to show that frames were dissected.
bool clean(const Dissection& d) {
    return d.expert.find("Warns (") == std::string::npos && d.expert.find("Errors (") == std::string::npos;
}

TEST(WireDump, TcpFramesDissectCleanly) {
    PeerProcess peer({RANVEX_LIBMODBUS_SLAVE, "tcp"});
    auto ready = peer.WaitFor("READY ");
    ASSERT_TRUE(ready);
    WireLog wire;
    TCPClientHandler h("127.0.0.1:" + ready->substr(6));
    h.Timeout = 3s;
    // Set before the first request, so the dump holds the whole conversation.
    h.Logger = wire.Logger();
    client c(h);
    exerciseAllFunctions(c, 1);
    (void)c.ReadHoldingRegisters(1, 77, 1);
    ASSERT_TRUE(h.Close());

    auto d = dissect(wire.text, "-o mbtcp.tcp.port:1502");
    EXPECT_TRUE(clean(d)) << d.expert;
    // The dump also holds exception answers, yet no 131 is expected: the dissector reports the
    // function code without the exception bit.
    EXPECT_EQ(d.functions, (std::set<int>{1, 2, 3, 4, 5, 6, 15, 16}));
}

TEST(WireDump, RtuFramesDissectCleanly) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ready());
    PeerProcess peer({RANVEX_LIBMODBUS_SLAVE, "rtu", pty.B()});
    ASSERT_TRUE(peer.WaitFor("READY"));
    WireLog wire;
    RTUClientHandler h(pty.A());
    configureSerial(h);
    h.Logger = wire.Logger();
    client c(h);
    exerciseAllFunctions(c, 1);
    ASSERT_TRUE(h.Close());

    // RTU frames travel here inside made-up TCP packets, so port 1502 has to be decoded as Modbus
    // RTU. CRC checking is switched on explicitly, since the damaged frame below must raise a
    // complaint.
    const std::string options = "-d tcp.port==1502,mbrtu -o mbrtu.crc_verification:TRUE";
    auto d = dissect(wire.text, options);
    EXPECT_TRUE(clean(d)) << d.expert;
    EXPECT_EQ(d.functions, (std::set<int>{1, 2, 3, 4, 5, 6, 15, 16}));

    // The same check does see a damaged frame.
    auto damaged = dissect("O\n000000 01 03 00 00 00 02 c4 0c\n", options);
    EXPECT_FALSE(clean(damaged));
}
#endif

}  // namespace
