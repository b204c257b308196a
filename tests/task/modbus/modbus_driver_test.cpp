#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/modbus/modbus_instance.h"
#include "support/thread_count.h"
#include "task/monitor.h"
#include "task/task_fixture.h"

namespace ranvex::testing {
namespace {

using namespace std::chrono_literals;

class ModbusDriverTest : public TaskTest {
protected:
    void SetUp() override {
        TaskTest::SetUp();
        task::RegisterDriver("modbus", protocol::modbus::ModbusDriver());
    }

    // A Modbus TCP instance "M" on 127.0.0.1:port with one device whose `points` holding
    // registers are read one request each.
    void AddTcpInstance(const std::string& port, std::int64_t timeout, int points) {
        auto row = Pi("M", "modbus", 1, 1000);
        row.ModType = "tcp";
        row.Ip = "127.0.0.1";
        row.Port = port;
        row.Timeout = timeout;
        AddPi(row);
        models::config::Device d;
        d.Name = "dev-MD1";
        d.Code = "MD1";
        d.PiCode = "M";
        d.SlaveId = "1";
        d.State = 1;
        ASSERT_TRUE(svc().DeviceService.Add(d));
        for (int i = 0; i < points; ++i) {
            models::config::Point p;
            p.Name = p.Code = "r" + std::to_string(i);
            p.DeviceCode = "MD1";
            p.Function = "03";
            p.Start = i;
            p.Length = 1;
            p.DataType = 2;
            p.ReadSeparately = true;
            ASSERT_TRUE(svc().PointService.Add(p));
        }
    }
    std::shared_ptr<protocol::base::DriverInstance> runningM() { return task::FindRunning("M"); }

    task::MonitorOptions options;
};

// A gateway that accepts TCP and never answers: it reads what comes and counts the requests
// (12 bytes each) of every connection, in the order accepted.
class SilentPeer {
public:
    SilentPeer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 64) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "silent peer cannot listen";
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~SilentPeer() {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_.join();
        for (const auto& c : conns_)
            if (c.fd >= 0) ::close(c.fd);
        ::close(listen_);
        ::close(wake_);
    }
    std::string Port() const { return std::to_string(port_); }
    std::vector<std::size_t> Requests() const {
        std::lock_guard lock(mu_);
        std::vector<std::size_t> out;
        for (const auto& c : conns_) out.push_back(c.bytes / 12);
        return out;
    }
    // Connections the client has not closed.
    std::size_t Open() const {
        std::lock_guard lock(mu_);
        return static_cast<std::size_t>(std::count_if(conns_.begin(), conns_.end(), [](const Conn& c) { return c.fd >= 0; }));
    }

private:
    struct Conn {
        int fd;
        std::size_t bytes;
    };
    void loop() {
        for (;;) {
            std::vector<pollfd> set{{wake_, POLLIN, 0}, {listen_, POLLIN, 0}};
            std::vector<std::size_t> index;
            {
                std::lock_guard lock(mu_);
                for (std::size_t i = 0; i < conns_.size(); ++i) {
                    if (conns_[i].fd < 0) continue;
                    set.push_back({conns_[i].fd, POLLIN, 0});
                    index.push_back(i);
                }
            }
            if (::poll(set.data(), set.size(), -1) < 0) continue;
            if (set[0].revents != 0) return;
            std::lock_guard lock(mu_);
            if (set[1].revents & POLLIN) {
                int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) conns_.push_back({fd, 0});
            }
            for (std::size_t k = 2; k < set.size(); ++k) {
                if (set[k].revents == 0) continue;
                Conn& c = conns_[index[k - 2]];
                char buf[512];
                ssize_t n = ::read(c.fd, buf, sizeof buf);
                if (n > 0) {
                    c.bytes += static_cast<std::size_t>(n);
                } else {
                    ::close(c.fd);
                    c.fd = -1;
                }
            }
        }
    }

    int listen_ = -1;
    int wake_ = ::eventfd(0, EFD_CLOEXEC);
    std::uint16_t port_ = 0;
    mutable std::mutex mu_;
    std::vector<Conn> conns_;  // guarded by mu_
    std::thread thread_;
};

TEST_F(ModbusDriverTest, StoredRowBecomesARunningModbusInstance) {
    auto row = Pi("M", "modbus", 1, 500);
    row.ModType = "tcp";
    row.Ip = "127.0.0.1";
    row.Port = "1";  // nothing listens: the loop keeps trying until stopped
    row.Timeout = 200;
    row.Parity = "E";
    row.BaudRate = 9600;
    row.DataBits = 8;
    row.StopBits = 1;
    AddPi(row);
    AddDevice("MD1", "M");

    task::StartTask();

    ASSERT_TRUE(WaitFor([] { return protocol::FindDevice("MD1") != nullptr; }));
    auto running = task::FindRunning("M");
    ASSERT_TRUE(running);
    auto m = std::dynamic_pointer_cast<protocol::modbus::ModbusInstance>(running);
    ASSERT_TRUE(m);
    EXPECT_EQ(std::make_tuple(m->ModType, m->Ip, m->Port, m->Parity),
              std::make_tuple(std::string("tcp"), std::string("127.0.0.1"), std::string("1"), std::string("E")));
    EXPECT_EQ(std::make_tuple(m->BaudRate, m->DataBits, m->StopBits),
              std::make_tuple(std::int64_t{9600}, std::int64_t{8}, std::int64_t{1}));
    EXPECT_EQ(std::make_tuple(m->Code, m->Name, m->Period, m->Timeout),
              std::make_tuple(std::string("M"), std::string("pi-M"), std::int64_t{500}, std::int64_t{200}));
    ASSERT_EQ(m->Devices().size(), 1u);
    EXPECT_EQ(m->Devices()[0]->Period, 500);
    EXPECT_EQ(task::GetProtocolInstance("M"), running);

    EXPECT_TRUE(task::StopTask(10ms));
    EXPECT_EQ(protocol::FindDevice("MD1"), nullptr);
}

// One poll of 25 requests against a gateway that never answers would take 25 time-outs (75 s):
// a restart and then a stop take effect at the request in flight.
TEST_F(ModbusDriverTest, RestartAndStopCutALongPollShort) {
    SilentPeer peer;
    // A time-out closes the link and the next request opens another, so a long time-out keeps
    // each instance's requests on one connection while the orders come.
    AddTcpInstance(peer.Port(), 3000, 25);
    task::HandleTaskEdit({"modbus", "startPi", "M"}, options);
    ASSERT_TRUE(WaitFor([&] { return !peer.Requests().empty() && peer.Requests()[0] >= 1; }));
    auto old = runningM();
    ASSERT_TRUE(old);

    const std::size_t before = peer.Requests()[0];
    task::HandleTaskEdit({"modbus", "restartPi", "M"}, options);
    ASSERT_TRUE(WaitFor([&] {
        auto now = runningM();
        auto reqs = peer.Requests();
        return now && now != old && now->IsRunning() && reqs.size() >= 2 && reqs.back() >= 1;
    })) << logs().All();
    EXPECT_FALSE(old->IsRunning());
    // At most the request that was being written when the stop came.
    EXPECT_LE(peer.Requests()[0], before + 1);
    EXPECT_TRUE(WaitFor([&] { return peer.Open() == 1; }));  // the old link is closed
    EXPECT_TRUE(protocol::FindDevice("MD1"));

    const std::size_t second = peer.Requests().back();
    task::HandleTaskEdit({"modbus", "stopPi", "M"}, options);
    EXPECT_TRUE(WaitFor([] { return task::AllRegistriesEmpty(); }));
    EXPECT_LE(peer.Requests().back(), second + 1);
    EXPECT_TRUE(WaitFor([&] { return peer.Open() == 0; }));
    EXPECT_EQ(protocol::FindDevice("MD1"), nullptr);
    // A stopped collection is no failed one: nothing was counted against the device.
    EXPECT_EQ(logs().Count("读取数据发生通信异常"), 0) << logs().All();
}

// Restart orders far faster than an instance ends: no thread waits per order, and once they
// stop, one instance runs on one link.
TEST_F(ModbusDriverTest, RestartStormKeepsThreadsBounded) {
    global::SetWorkerPool(std::make_shared<platform::pool::WorkerPool>(200, 200ms));
    SilentPeer peer;
    AddTcpInstance(peer.Port(), 200, 3);
    task::HandleTaskEdit({"modbus", "startPi", "M"}, options);
    ASSERT_TRUE(WaitFor([&] { return runningM() && runningM()->IsRunning(); }));
    // One restart first, so that the shared timers' threads are there before the count.
    auto first = runningM();
    task::HandleTaskEdit({"modbus", "restartPi", "M"}, options);
    ASSERT_TRUE(WaitFor([&] { return runningM() && runningM() != first && runningM()->IsRunning(); }));
    ASSERT_TRUE(WaitFor([] { return global::WorkerPool()->Threads() <= 2; }, 20s, 10ms));
    const std::size_t start = ThreadCount();

    std::size_t most = start;
    for (int i = 0; i < 300; ++i) {
        task::HandleTaskEdit({"modbus", "restartPi", "M"}, options);
        most = std::max(most, ThreadCount());
        std::this_thread::sleep_for(2ms);  // pacing of the orders, not a wait for a result
    }
    EXPECT_LE(most, start + 12) << "from " << start;
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= start + 2; }, 20s, 10ms))
        << ThreadCount() << " threads, " << start << " at the start";

    // One instance runs and polls on one open link; nothing waits to restart.
    ASSERT_TRUE(WaitFor([&] {
        auto now = runningM();
        return now && now->IsRunning() && task::PendingRestarts() == 0 && protocol::FindDevice("MD1") != nullptr &&
               peer.Open() == 1 && peer.Requests().back() >= 1;
    })) << logs().All().substr(0, 4000);
    task::HandleTaskEdit({"modbus", "stopPi", "M"}, options);
    EXPECT_TRUE(WaitFor([] { return task::AllRegistriesEmpty(); }));
    EXPECT_TRUE(WaitFor([&] { return peer.Open() == 0; }));
}

TEST(ModbusDriverFields, StoredColumnsMapToTheInstanceFields) {
    models::config::ProtocolInstance r;
    r.Ip = "10.0.0.1";
    r.Port = "2404";
    r.ModType = "AES";
    r.Parity = "ctx";
    auto m = std::dynamic_pointer_cast<protocol::modbus::ModbusInstance>(
        protocol::modbus::ModbusDriver().MakeInstance(r, {}));
    ASSERT_TRUE(m);
    EXPECT_EQ(std::make_tuple(m->ModType, m->Port, m->Ip, m->Parity),
              std::make_tuple(std::string("AES"), std::string("2404"), std::string("10.0.0.1"), std::string("ctx")));
}

}  // namespace
}  // namespace ranvex::testing
