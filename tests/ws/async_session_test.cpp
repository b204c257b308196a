/*
 * Runs a real server on the loopback address and checks how live sessions behave in numbers and
 * under overload. Clients connect through the websocket routes, the test waits until the session
 * counts show them registered, and messages then enter through the protocol send hooks. One test
 * compares thread counts with many idle clients; the other lets one client stall while a second
 * must still receive everything in order.
 */
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http/server.h"
#include "protocol/base/engine_hooks.h"
#include "protocol/device_registry.h"
#include "support/thread_count.h"
#include "support/wait_for.h"
#include "ws/alarm/websocket.h"
#include "ws/channels/live_channels.h"
#include "ws/data/websocket.h"
#include "ws/log_capture.h"
#include "ws/ws_client.h"

namespace ranvex::testing {
namespace {

using namespace std::chrono_literals;

using ranvex::testing::ThreadCount;

// The send hooks and the connection options outlive a test, so TearDown resets them, after
// stopping the server. Port 0 lets the system pick a free port, which can be read only once Listen
// has succeeded.
class AsyncSessions : public ::testing::Test {
protected:
    void SetUp() override {
        ws::channels::RegisterRoutes(*engine);
        ws::channels::InitLiveChannels();
        server = std::make_unique<platform::http::Server>(engine, platform::http::ServerOptions{"127.0.0.1", 0});
        ASSERT_TRUE(server->Listen());
        server->Start();
        port = server->Port();
    }
    void TearDown() override {
        server->Stop();
        protocol::base::SetSendData(nullptr);
        protocol::base::SetSendAlarm(nullptr);
        ws::SetConnectionOptions({});
    }
    ScopedLiveLog log;
    std::shared_ptr<platform::http::Engine> engine = std::make_shared<platform::http::Engine>();
    std::unique_ptr<platform::http::Server> server;
    unsigned short port = 0;
};

TEST_F(AsyncSessions, IdleClientsHoldNoThreads) {
    constexpr std::size_t kClients = 64;
    // Taken after the server has started, so its own threads are in the baseline. One thread per
    // client would add at least 64, well above the allowed 32.
    const std::size_t before = ThreadCount();
    std::vector<std::unique_ptr<LiveClient>> clients;
    for (std::size_t i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<LiveClient>());
        ASSERT_TRUE(clients.back()->Connect(port, "/websocket/alarm")) << i;
    }
    // An alarm goes only to sessions registered when it is sent, so all of them must be in place
    // first.
    ASSERT_TRUE(WaitFor([] { return ws::alarm::AllSessionCount() == kClients; }));
    // Handler threads that served the upgrades may linger idle; none is held per client.
    EXPECT_LT(ThreadCount(), before + kClients / 2);

    models::alarm::Alarm a;
    a.DeviceCode = "D1";
    a.PointCode = "p1";
    protocol::base::SendAlarm(a);
    for (auto& c : clients) {
        auto m = c->Read();
        ASSERT_TRUE(m);
        EXPECT_EQ(nlohmann::json::parse(*m).value("pointCode", ""), "p1");
    }
}

TEST_F(AsyncSessions, OverflowingClientIsClosedAndTheOthersKeepEveryMessage) {
    // Generous write time: only the queue bound can end the stalled client here.
    ws::SetConnectionOptions({60s, 0ms});
    auto stalled = std::make_unique<LiveClient>();
    // The small receive buffer makes this client's stream fill early, so frames back up into the
    // server's queue.
    ASSERT_TRUE(stalled->Connect(port, "/websocket/device/D1", 4096));
    auto reader = std::make_unique<LiveClient>();
    ASSERT_TRUE(reader->Connect(port, "/websocket/device/D1"));
    ASSERT_TRUE(WaitFor([] { return ws::data::SessionCount("D1") == 2; }));

    constexpr int kMessages = 1500;  // more than a client's queue holds
    std::atomic<int> got{0};
    std::thread take([&] {
        while (got < kMessages) {
            auto m = reader->Read(30s);
            if (!m) return;
            // Checks order as well as count: the eighth message must be "m7" in quotes plus 16384
            // spaces, so a lost or repeated one stops the count.
            if (*m != "\"m" + std::to_string(got.load()) + "\"" + std::string(16 * 1024, ' ')) return;
            ++got;
        }
    });
    // The sender never waits on the stalled client: every send returns while it stalls. The
    // test paces itself on the reader only, so the reader never falls a queue behind.
    for (int i = 0; i < kMessages; ++i) {
        // At i = 500 this waits until the reader has taken one message.
        if (!WaitFor([&] { return i - got.load() < 500; })) {
            ADD_FAILURE() << "the reader stopped at " << got.load();
            break;
        }
        protocol::base::SendData("D1", "\"m" + std::to_string(i) + "\"" + std::string(16 * 1024, ' '));
    }
    take.join();
    EXPECT_EQ(got.load(), kMessages);
    EXPECT_TRUE(WaitFor([] { return ws::data::SessionCount("D1") == 1; }));
    EXPECT_GE(log.log->Find([](const LiveLog::Line& l) { return l.message == "Failed to read message:"; }), 0);
}

}  // namespace
}  // namespace ranvex::testing
