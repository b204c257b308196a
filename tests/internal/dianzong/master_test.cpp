// The master against the device emulator of the test tree on a pseudo-terminal pair.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/dianzong/master.h"
#include "peers/modbus/peer_process.h"
#include "peers/modbus/pty_pair.h"

namespace {

using namespace ranvex::internal::dianzong;
using ranvex::ErrorKind;
using ranvex::testpeers::PeerProcess;
using ranvex::testpeers::PtyPair;
using namespace std::chrono_literals;

const std::string kEmulator = RANVEX_TEST_SOURCE_DIR "/peers/dianzong/device_emulator.py";

// Address 1 answers a command per behaviour; address 2 answers CID2 42 only.
const char* kConfig = R"({"devices": {
  "1": {"commands": {
    "42": {"info": "0102A0B0"},
    "43": {"mode": "silent"},
    "44": {"mode": "partial"},
    "45": {"mode": "noise", "info": "11"},
    "46": {"mode": "wrong_address"},
    "47": {"mode": "wrong_version"},
    "48": {"mode": "lower", "info": "ab"},
    "49": {"rtn": "06", "info": "EE"},
    "4A": {"delay_ms": 700, "info": "AAAA"},
    "4B": {"info": "BBBB"}}},
  "2": {"commands": {"42": {"info": "2222"}}}}})";

// Runs the master on one end of a pty pair and a Python emulator on the other. Members are
// destroyed in reverse order, so log and logMu go before master. The logger writes to both, which
// is why TearDown closes the master while they still exist.
class DianzongMaster : public ::testing::Test {
protected:
    // The order matters: the ports must exist and the configuration must be written before the
    // emulator starts, and the emulator must report READY before a request is sent. A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(pty.Ready()) << "socat did not make the pty pair";
        dir = std::filesystem::path(pty.A()).parent_path();
        // The temporary stream is closed at the end of this statement, so the file is complete
        // when the emulator reads it.
        std::ofstream(dir / "device.json") << kConfig;
        peer = std::make_unique<PeerProcess>(std::vector<std::string>{
            "/usr/bin/python3", kEmulator, "--port", pty.B(), "--config", (dir / "device.json").string()});
        ASSERT_TRUE(peer->WaitFor("READY")) << "emulator did not start";
        // Only settings are stored here. The port is opened by the first Send.
        master.Address = pty.A();
        master.Timeout = 3000ms;
        // Tests take the same mutex when they read log.
        master.Logger = [this](LogLevel, const std::string& line) {
            std::lock_guard lock(logMu);
            log.push_back(line);
        };
    }
    void TearDown() override { (void)master.Close(); }

    // CID1 is fixed at 40, the value the emulator echoes in its "REQ 2 40 42" line.
    static ProtocolDataUnit req(std::uint8_t adr, std::string cid2, std::string ver = "21") {
        return ProtocolDataUnit{std::move(ver), adr, "40", std::move(cid2), "", ""};
    }

    PtyPair pty;
    std::filesystem::path dir;
    std::unique_ptr<PeerProcess> peer;
    Master master;
    std::mutex logMu;
    std::vector<std::string> log;
};

TEST_F(DianzongMaster, ReadsTwoAddresses) {
    auto one = master.Send(req(1, "42"));
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(one->Data, "0102A0B0");
    EXPECT_EQ(one->Address, 1);
    // In an answer this field holds the return code, not the command: 42 was asked and 00, for
    // normal, comes back.
    EXPECT_EQ(one->Cid2, "00");
    auto two = master.Send(req(2, "42"));
    ASSERT_TRUE(two) << two.error().message;
    EXPECT_EQ(two->Data, "2222");
    EXPECT_TRUE(peer->WaitFor("REQ 2 40 42"));

    // A version of one character is written 01 and its answer accepted.
    auto v1 = master.Send(req(1, "42", "1"));
    ASSERT_TRUE(v1) << v1.error().message;
    EXPECT_EQ(v1->Version, "01");
    // Lower-case checksums are accepted.
    auto lower = master.Send(req(1, "48"));
    ASSERT_TRUE(lower) << lower.error().message;
    EXPECT_EQ(lower->Data, "ab");

    std::lock_guard lock(logMu);
    ASSERT_GE(log.size(), 2u);
    // The hex is the whole request frame, "~210140420000FDB2\r", from start mark to carriage
    // return. The line after it is the answer to that same request.
    EXPECT_EQ(log[0], "dianzong发送的报文:7e323130313430343230303030464442320d");
    EXPECT_EQ(log[1].rfind("dianzong接收的报文:7e", 0), 0u) << log[1];
}

// Separates two ways of running out of time. A silent device or an unknown address never delivers
// the start mark, while a partial answer delivers the start but no end. Both have the kind Timeout
// and differ in their text.
TEST_F(DianzongMaster, TimeOutTexts) {
    master.Timeout = 300ms;
    struct Case {
        ProtocolDataUnit request;
        std::string error;
    } cases[] = {
        {req(1, "43"), "dianzong: 指定超时时间内未能读取到起始位，数据读取超时"},
        {req(9, "42"), "dianzong: 指定超时时间内未能读取到起始位，数据读取超时"},  // no such address
        {req(1, "44"), "dianzong: 指定超时时间内未能读取到结束位，数据读取超时"},
    };
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        auto r = master.Send(c.request);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
        EXPECT_EQ(r.error().message, c.error);
        // The master has to wait out the full timeout; an early failure would not count as one.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    }
    // The line is still usable afterwards.
    master.Timeout = 3000ms;
    auto ok = master.Send(req(2, "42"));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->Data, "2222");
}

TEST_F(DianzongMaster, NoiseBeforeStartIsDropped) {
    auto r = master.Send(req(1, "45"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Data, "11");
    std::lock_guard lock(logMu);
    // One line for the request and one for the answer. The hex prefix checked below spells
    // "~21014000": version 21, address 01, CID1 40, return code 00.
    ASSERT_EQ(log.size(), 2u);
    // The received frame starts at "~": none of "\0\xff#noise\r\n" is logged.
    EXPECT_EQ(log[1].rfind("dianzong接收的报文:7e3231303134303030", 0), 0u) << log[1];
}

// A refused answer is still handed over inside the error, so a caller can see what arrived. For 46
// it shows address 2 although 1 was asked. Only answers with a return code other than 00 set rtn;
// mismatches of address or version leave it empty.
TEST_F(DianzongMaster, MismatchesAndReturnCodesCarryTheAnswer) {
    struct Case {
        std::string cid2;
        std::string error;
        std::string rtn;  // empty: no return code error
        std::uint8_t address;
    } cases[] = {
        {"46", "dianzong: 响应报文的设备地址Address与请求不匹配", "", 2},
        {"47", "dianzong: 响应报文的通讯协议版本号Version与请求不匹配", "", 1},
        {"4F", "CID2无效", "04", 1},  // a command the device does not know
        {"49", "无效数据", "06", 1},
    };
    for (const auto& c : cases) {
        auto r = master.Send(req(1, c.cid2));
        ASSERT_FALSE(r) << c.cid2;
        EXPECT_EQ(r.error().message, c.error) << c.cid2;
        ASSERT_TRUE(r.error().answer) << c.cid2;
        EXPECT_EQ(r.error().answer->Address, c.address) << c.cid2;
        EXPECT_EQ(r.error().rtn.has_value(), !c.rtn.empty()) << c.cid2;
        if (r.error().rtn) {
            EXPECT_EQ(r.error().rtn->Cid2, c.rtn);
        }
    }
}

// The device answers 4A after 700 ms, but the master gives up after 200 ms. The stale "AAAA" then
// waits on the line, and the next request must discard it and return its own "BBBB".
TEST_F(DianzongMaster, LateAnswerIsNotTakenForTheNextOne) {
    master.Timeout = 200ms;
    auto late = master.Send(req(1, "4A"));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::Timeout);
    // The late answer has been written to the line by the time the emulator says so.
    ASSERT_TRUE(peer->WaitFor("ANS 1 00", 10s));
    // Without this pause the stale octets might still be in transit when the next request is sent,
    // and the test would not reliably cover the case it is meant for.
    std::this_thread::sleep_for(100ms);  // the pty pair relays it to our side

    master.Timeout = 3000ms;
    auto next = master.Send(req(1, "4B"));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->Data, "BBBB");
}

TEST_F(DianzongMaster, IdleLineIsClosedAndReopenedByTheNextRequest) {
    // Has to be set before the Send below, which opens the line and starts its idle period.
    master.IdleTimeout = 200ms;
    ASSERT_TRUE(master.Send(req(1, "42")));
    ASSERT_TRUE(master.IsOpen());
    // Polls with a generous limit instead of sleeping for a fixed time, so a slow machine does not
    // fail the test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (master.IsOpen() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(master.IsOpen());
    {
        // The lock ends with this block, before the next Send. The logger takes the same mutex, so
        // holding it across that call would block the logging.
        std::lock_guard lock(logMu);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().rfind("dianzong: closing connection due to idle timeout: ", 0), 0u) << log.back();
    }
    auto again = master.Send(req(2, "42"));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->Data, "2222");
}

// Needs neither socat nor the emulator. A port that does not exist must be reported as NotFound
// and not as a timeout, and closing a master that never opened succeeds.
TEST(DianzongMasterPort, MissingPortFailsToOpen) {
    Master m;
    m.Address = "/dev/ranvex-no-such-port";
    m.Timeout = 100ms;
    auto r = m.Send(ProtocolDataUnit{"21", 1, "40", "42", "", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound) << r.error().message;
    EXPECT_FALSE(m.IsOpen());
    EXPECT_TRUE(m.Close());
}

// Settings outside the accepted range fall back to defaults without an error. Baud 0 or -1 becomes
// 9600, data bits 0 or 9 become 8, and stop bits 0 or 3 become one. Parity is matched exactly, so
// "e" and "Even" mean none. LineMode is computed from the settings alone, with no port open.
TEST(DianzongMasterPort, LineSettings) {
    using ranvex::platform::serial::Parity;
    using ranvex::platform::serial::StopBits;
    struct Case {
        int baud, data, stop;
        std::string parity;
        int wantBaud, wantData;
        Parity wantParity;
        StopBits wantStop;
    } cases[] = {
        {0, 0, 0, "", 9600, 8, Parity::None, StopBits::One},
        {19200, 7, 2, "E", 19200, 7, Parity::Even, StopBits::Two},
        {4800, 9, 3, "O", 4800, 8, Parity::Odd, StopBits::One},
        {-1, 5, 1, "e", 9600, 5, Parity::None, StopBits::One},
        {9600, 8, 2, "Even", 9600, 8, Parity::None, StopBits::Two},
    };
    for (const auto& c : cases) {
        Master m;
        m.BaudRate = c.baud;
        m.DataBits = c.data;
        m.StopBits = c.stop;
        m.Parity = c.parity;
        auto mode = m.LineMode();
        EXPECT_EQ(mode.baudRate, c.wantBaud);
        EXPECT_EQ(mode.dataBits, c.wantData);
        EXPECT_EQ(mode.parity, c.wantParity) << c.parity;
        EXPECT_EQ(mode.stopBits, c.wantStop);
    }
}

}  // namespace
