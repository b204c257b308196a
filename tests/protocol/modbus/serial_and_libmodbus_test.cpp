// The instance against libmodbus (TCP and RTU over a pseudo-terminal pair) and pymodbus
// (ASCII over a pseudo-terminal pair): request layout as another master stack's slave
// sees it, and the serial link kinds end to end.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "global/worker_pool.h"
#include "peers/modbus/pty_pair.h"
#include "peers/modbus/peer_process.h"
#include "protocol/modbus/modbus_instance.h"
#include "support/wait_for.h"

namespace ranvex::protocol::modbus {
namespace {

using namespace std::chrono_literals;
using models::config::Device;
using models::config::Point;
using testpeers::PtyPair;
using testpeers::PeerProcess;

// The defaults describe one register decoded with data type 2. Points spanning two registers pass
// length 2 and data type 4.
Point pt(std::string code, std::string fn, int64_t start, int64_t length = 1, int64_t dataType = 2) {
    Point p;
    p.Code = std::move(code);
    p.Function = std::move(fn);
    p.Start = start;
    p.Length = length;
    p.DataType = dataType;
    return p;
}

// The code "L1" is the key the tests use for this device in WriteData, and "ML" equals the code
// set by instance().
std::shared_ptr<ModbusDevice> device(std::vector<Point> points) {
    Device d;
    d.Code = "L1";
    d.Name = "L1";
    d.SlaveId = "1";
    d.State = 1;
    return std::make_shared<ModbusDevice>("ML", d, 100, std::move(points));
}

// Leaves the link open: a test sets ModType and the port, address or baud rate itself, and must do
// so before it creates Running, which starts the thread at once.
std::shared_ptr<ModbusInstance> instance(ModbusInstance::DeviceList devices) {
    auto in = std::make_shared<ModbusInstance>(std::move(devices));
    in->Name = "ml";
    in->Code = "ML";
    in->Timeout = 1000;
    in->Period = 100;
    return in;
}

using ranvex::testing::WaitFor;

// Runs the instance on its own thread for the length of a scope. Tests declare it last, so it is
// destroyed first and the thread has ended before the peer process and the pseudo-terminals go
// away.
class Running {
public:
    explicit Running(std::shared_ptr<ModbusInstance> in) : in_(std::move(in)), thread_([this] { in_->Run({}); }) {}
    ~Running() {
        // Stop has to come before join, because join waits for Run to return. A thread still
        // joinable at destruction would terminate the process.
        in_->Stop();
        thread_.join();
    }

private:
    // Declared before thread_ because members are initialised in this order and the new thread
    // uses in_ immediately.
    std::shared_ptr<ModbusInstance> in_;
    std::thread thread_;
};

// The next request the libmodbus slave logged whose unit (function code onward) starts
// with the given hex, skipping others.
bool sawRequest(PeerProcess& p, const std::string& unitHex, int headerBytes) {
    // Unrelated requests keep the loop going, so skipping them needs a time bound of its own.
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
        auto line = p.WaitFor("REQ ", 15s);
        if (!line) return false;
        // Skips the four characters of "REQ " and two hex digits per header byte: 18 characters
        // for a 7-byte TCP header, 6 for the single RTU address byte. Only the start is compared,
        // so trailing bytes such as the RTU checksum are ignored.
        if (line->substr(4 + 2 * headerBytes).rfind(unitHex, 0) == 0) return true;
    }
    return false;
}

class PeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pool is process-wide, so the first test to run creates it and later ones reuse it.
        if (!global::WorkerPool()) global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(64));
    }
};

#ifdef RANVEX_LIBMODBUS_SLAVE
TEST_F(PeersTest, LibmodbusTcpSeesGroupedReadsAndMergedWrites) {
    PeerProcess slave({RANVEX_LIBMODBUS_SLAVE, "tcp"});
    auto ready = slave.WaitFor("READY ");
    ASSERT_TRUE(ready);
    std::vector<Point> points;
    for (int i = 0; i < 100; ++i) points.push_back(pt("r" + std::to_string(i), "03", i));
    for (int i : {5, 6, 7}) points.push_back(pt("c" + std::to_string(i), "01", i));
    // These overlap r10 to r12, so they add nothing to the span and the register read stays at 100
    // (hex 64).
    points.push_back(pt("w10", "03", 10));
    points.push_back(pt("w11", "03", 11, 2, 4));
    auto d = device(points);
    auto in = instance({d});
    in->ModType = "tcp";
    in->Ip = "127.0.0.1";
    // The slave prints the port it listens on after the six characters of "READY ".
    in->Port = ready->substr(6);
    Running run(in);

    EXPECT_TRUE(sawRequest(slave, "0100050003", 7));  // coils 5..7
    EXPECT_TRUE(sawRequest(slave, "0300000064", 7));  // 100 registers from 0
    // Each group's answer is decoded on its own, so the values land in any order.
    EXPECT_TRUE(WaitFor([&] {
        // Register n of this slave holds 1000 + n, hence 1099 for register 99.
        return d->GetData("r99") == "1099" && d->GetData("c6") == "1" && d->GetData("c7") == "0";
    }));

    EXPECT_EQ(in->WriteData({"", {{"L1", {{"c5", "1"}, {"c6", "1"}, {"c7", "0"}}}}}), "");
    // Three coil writes arrive as one request: function 0f, start 5, count 3, one data byte. Coil
    // 5 is the low bit, so 1, 1, 0 packs to 03.
    EXPECT_TRUE(sawRequest(slave, "0f000500030103", 7));
    EXPECT_EQ(in->WriteData({"", {{"L1", {{"w11", "65538"}, {"w10", "1"}}}}}), "");
    // The values were given with w11 first but go out in address order: start 10, 3 registers, 6
    // bytes. 65538 is 1 * 65536 + 2, so w11 becomes 0001 0002 after the 0001 of w10.
    EXPECT_TRUE(sawRequest(slave, "10000a000306000100010002", 7));
}

TEST_F(PeersTest, RtuLinkToLibmodbus) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ready());
    // The slave takes end B and the instance end A of the same pair, which stands in for the
    // serial cable.
    PeerProcess slave({RANVEX_LIBMODBUS_SLAVE, "rtu", pty.B()});
    ASSERT_TRUE(slave.WaitFor("READY"));
    auto d = device({pt("a", "03", 5), pt("b", "03", 6, 2, 4), pt("k", "01", 3), pt("w", "06", 40)});
    auto in = instance({d});
    in->ModType = "rtu";
    in->Port = pty.A();
    in->BaudRate = 115200;
    Running run(in);
    // The state is set once every group of the poll is decoded.
    ASSERT_TRUE(WaitFor([&] { return d->GetData("__STATE__") == "1"; }));
    // A missing value becomes an empty string and fails the comparison, where dereferencing an
    // empty optional would be undefined.
    EXPECT_EQ(d->GetData("a").value_or(""), "1005");
    EXPECT_EQ(d->GetData("b").value_or(""), std::to_string(1006 * 65536 + 1007));
    EXPECT_EQ(d->GetData("k").value_or(""), "1");
    EXPECT_EQ(in->WriteData({"", {{"L1", {{"w", "513"}}}}}), "");
    // Function 06, register 40 (hex 28), value 513 (hex 0201).
    EXPECT_TRUE(sawRequest(slave, "0600280201", 1));
}
#endif

// Only decoded values are checked here, not the requests as the peer saw them.
TEST_F(PeersTest, AsciiLinkToPymodbus) {
    PtyPair pty;
    ASSERT_TRUE(pty.Ready());
    PeerProcess slave({"/usr/bin/python3", RANVEX_TEST_SOURCE_DIR "/peers/modbus/pymodbus_peer.py", "--mode", "ascii",
                       "--device", pty.B()});
    ASSERT_TRUE(slave.WaitFor("READY"));
    auto d = device({pt("a", "03", 5), pt("i", "04", 98), pt("k", "02", 1)});
    auto in = instance({d});
    in->ModType = "ascii";
    in->Port = pty.A();
    in->BaudRate = 115200;
    Running run(in);
    ASSERT_TRUE(WaitFor([&] { return d->GetData("__STATE__") == "1"; }));
    EXPECT_EQ(d->GetData("a").value_or(""), "1005");
    // Input registers hold 2000 + n and holding registers 1000 + n, so a read sent with the wrong
    // function would show up as 1098.
    EXPECT_EQ(d->GetData("i").value_or(""), "2098");
    EXPECT_EQ(d->GetData("k").value_or(""), "0");
}

}  // namespace
}  // namespace ranvex::protocol::modbus
