/*
 * Exercises the live data and alarm channels end to end, with websocket clients on a loopback
 * server. A client of a running device first gets a snapshot from the device's data map, then
 * whatever is pushed for that device code; alarms go to the clients of their device and to those
 * of all alarms. Pushes enter through the protocol send hooks, and the captured log shows what the
 * server did on bad upgrades, closes and failures. Since sessions register on the server's side,
 * tests wait for the session counts before they push.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http/server.h"
#include "protocol/base/engine_hooks.h"
#include "protocol/device_registry.h"
#include "ws/alarm/websocket.h"
#include "ws/channels/live_channels.h"
#include "ws/data/websocket.h"
#include "ws/log_capture.h"
#include "ws/ws_client.h"
#include "support/wait_for.h"

namespace ranvex::testing {
namespace {

using namespace std::chrono_literals;


// A running device as the live data channel sees it: only its data map matters.
class MapDevice : public protocol::ProtocolDevice {
public:
    // Giving an error makes GetDataMap fail with it on each call, whatever the map holds; without
    // one, each call returns a copy of the map.
    explicit MapDevice(protocol::DataMap m, std::optional<Error> fails = std::nullopt)
        : map_(std::move(m)), fails_(std::move(fails)) {}
    void ClearAlarmRecord(const std::string&, const std::string&) override {}
    void FinishCollectOper() override {}
    std::optional<std::string> GetData(const std::string&) override { return std::nullopt; }
    Result<protocol::DataMap> GetDataMap() override {
        if (fails_) return Fail(*fails_);
        return map_;
    }
    Result<void> Init() override { return {}; }
    Result<void> Push() override { return {}; }
    void SetDeviceState(bool) override {}
    void StopPush() override {}
    void UpdateConfig(std::function<void()>, std::function<void()>) override {}

private:
    protocol::DataMap map_;
    std::optional<Error> fails_;
};

// Each test gets its own engine, server and log. The device registry, the send hooks and the
// connection options are shared by the whole process, so TearDown resets them, and it stops the
// server first so that no session is being served meanwhile.
class LiveTest : public ::testing::Test {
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
        protocol::DeviceRegistry().Clear();
        protocol::base::SetSendData(nullptr);
        protocol::base::SetSendAlarm(nullptr);
        ws::SetConnectionOptions({});
    }

    // A receiveBuffer of 0 is the default for ordinary clients; tests that want a client to stall
    // early pass a small size. A failed connect is reported but the client is still returned, so
    // the test goes on to its next check.
    std::unique_ptr<LiveClient> connect(const std::string& target, int receiveBuffer = 0) {
        auto c = std::make_unique<LiveClient>();
        EXPECT_TRUE(c->Connect(port, target, receiveBuffer)) << target;
        return c;
    }
    // Gives the index of a line whose whole message is equal, or -1. The index can be used on
    // Lines() directly, as the log tests do.
    int find(const std::string& message) const {
        return log.log->Find([&](const LiveLog::Line& l) { return l.message == message; });
    }

    ScopedLiveLog log;
    std::shared_ptr<platform::http::Engine> engine = std::make_shared<platform::http::Engine>();
    std::unique_ptr<platform::http::Server> server;
    unsigned short port = 0;
};

// The content mixes non-ASCII text with <, > and & so that a test can see whether they arrive
// unescaped. The end time is left unset, which the key test relies on.
models::alarm::Alarm alarmOf(const std::string& device, const std::string& point) {
    models::alarm::Alarm a;
    a.ID = 7;
    a.DeviceCode = device;
    a.PointCode = point;
    a.Source = "kurn";
    a.Type = "point";
    a.Level = "2";
    a.Content = "温度<高>&";
    a.StartTime = platform::orm::Timestamp::Now();
    a.State = "0";
    return a;
}

TEST_F(LiveTest, DataChannelGivesTheSnapshotThenEveryPushToEachClientAlike) {
    protocol::DataMap now{{"p1", "1.5"}, {"__STATE__", "1"}, {"__TIME__", "2026-01-02 03:04:05.006"}};
    protocol::RegisterDevice("D1", std::make_shared<MapDevice>(now));
    auto a = connect("/websocket/device/D1");
    auto b = connect("/websocket/device/D1");
    auto idle = connect("/websocket/device/D9");  // not running: no snapshot
    // Reading the snapshot here also takes it out of the way, so the next Read of each client must
    // give the first push.
    for (auto* c : {a.get(), b.get()}) {
        auto first = c->Read();
        ASSERT_TRUE(first);
        EXPECT_EQ(nlohmann::json::parse(*first), nlohmann::json(now));
    }
    ASSERT_TRUE(WaitFor([] { return ws::data::SessionCount("D1") == 2 && ws::data::SessionCount("D9") == 1; }));

    // Nobody listens to D2. Were this push sent to the wrong clients, a and b would read it before
    // their own.
    protocol::base::SendData("D2", R"({"other":"x"})");
    protocol::base::SendData("D1", R"({"p1":"<2>&"})");
    protocol::base::SendData("D9", R"({"p9":"9"})");
    auto ma = a->Read(), mb = b->Read();
    ASSERT_TRUE(ma && mb);
    EXPECT_EQ(*ma, R"({"p1":"<2>&"})");
    EXPECT_EQ(*ma, *mb);
    // D9 is not a registered device, so its very first frame is the push; a snapshot, even an
    // empty one, would have come before it.
    EXPECT_EQ(idle->Read(), std::optional<std::string>(R"({"p9":"9"})"));
}

TEST_F(LiveTest, SnapshotFailureIsLoggedAndTheSessionStays) {
    protocol::RegisterDevice("E1",
                             std::make_shared<MapDevice>(protocol::DataMap{}, Error{ErrorKind::Read, "map gone"}));
    auto client = connect("/websocket/device/E1");
    ASSERT_TRUE(WaitFor([&] {
        return log.log->Find([&](const LiveLog::Line& l) {
            return l.level == core::Level::Error && l.message == "推送数据发生异常:map gone";
        }) >= 0;
    }));
    // Read without a wait: the test relies on the session already being registered when the error
    // is logged. The push after it shows that the session also still delivers.
    EXPECT_EQ(ws::data::SessionCount("E1"), 1u);
    protocol::base::SendData("E1", "{\"after\":\"1\"}");
    EXPECT_EQ(client->Read(), std::optional<std::string>("{\"after\":\"1\"}"));
}

// Bytes that are not UTF-8 (a GBK name, a stray byte) reach the client as U+FFFD, as in a data push.
TEST_F(LiveTest, SnapshotAndAlarmWithTextThatIsNotUtf8AreDeliveredReplaced) {
    // One bad byte gives one U+FFFD, so "\xff" arrives as one and the two-byte GBK name as two.
    // Unreplaced, such text could not be sent as valid JSON.
    protocol::RegisterDevice("G1", std::make_shared<MapDevice>(protocol::DataMap{{"p", "\xff"}, {"name", "\xb0\xa1"}}));
    auto data = connect("/websocket/device/G1");
    auto first = data->Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(nlohmann::json::parse(*first),
              (nlohmann::json{{"p", "\xEF\xBF\xBD"}, {"name", "\xEF\xBF\xBD\xEF\xBF\xBD"}}));

    auto device = connect("/websocket/alarm/G1");
    auto all = connect("/websocket/alarm");
    // Both kinds of session must be registered before the single alarm is sent, since each client
    // is expected to get that same one.
    ASSERT_TRUE(WaitFor([] { return ws::alarm::DeviceSessionCount("G1") == 1 && ws::alarm::AllSessionCount() == 1; }));
    auto a = alarmOf("G1", "p");
    a.DeviceName = "\xb0\xa1";  // GBK
    a.Content = "\xff\xfe";
    protocol::base::SendAlarm(a);
    auto mine = device->Read(), every = all->Read();
    ASSERT_TRUE(mine && every);
    EXPECT_EQ(*mine, *every);
    auto j = nlohmann::json::parse(*mine);
    EXPECT_EQ(j["deviceName"], "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(j["content"], "\xEF\xBF\xBD\xEF\xBF\xBD");
    // Replacement is the normal path here, not a failure, so no error line may appear for the
    // snapshot or the alarm.
    EXPECT_EQ(log.log->Find([](const LiveLog::Line& l) { return l.level == core::Level::Error; }), -1);
}

TEST_F(LiveTest, FailedUpgradeIsLogged) {
    namespace net = boost::asio;
    net::io_context ioc;
    net::ip::tcp::socket sock(ioc);
    sock.connect({net::ip::make_address("127.0.0.1"), port});
    // A plain GET without the Upgrade headers reaches the websocket route but cannot be upgraded.
    const std::string request = "GET /websocket/alarm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    net::write(sock, net::buffer(request));
    char buf[512];
    boost::beast::error_code ec;
    // The error code overload keeps an early end of the stream from throwing. One read may return
    // only part of the answer, but the check needs just its first ten characters.
    std::size_t n = sock.read_some(net::buffer(buf), ec);
    EXPECT_TRUE(std::string(buf, n).starts_with("HTTP/1.1 4")) << std::string(buf, n);
    ASSERT_TRUE(WaitFor([&] { return find("Failed to upgrade WebSocket connection:") >= 0; }));
    EXPECT_FALSE(log.log->Lines()[find("Failed to upgrade WebSocket connection:")].error.empty());
    EXPECT_EQ(ws::alarm::AllSessionCount(), 0u);
}

TEST_F(LiveTest, HeartMessageIsIgnoredAndOtherTextsAreLogged) {
    auto c = connect("/websocket/alarm");
    ASSERT_TRUE(c->Send("heart_message"));
    ASSERT_TRUE(c->Send("hello"));
    // Both texts travel on one connection in order, so once hello is logged, heart_message has
    // already been handled and its absence from the log means something.
    ASSERT_TRUE(WaitFor([&] { return find("ws接收到消息:hello") >= 0; }));
    EXPECT_EQ(log.log->Find([](const LiveLog::Line& l) { return l.message.find("heart_message") != std::string::npos; }),
              -1);
    EXPECT_EQ(log.log->Lines()[find("ws接收到消息:hello")].level, core::Level::Info);
}

// A client that closes properly leaves two lines: an Info line naming the session, then the Error
// line of the read that ended. All three routes must behave alike.
TEST_F(LiveTest, CloseFrameRemovesTheSessionAndLogsBothLinesInOrder) {
    struct Case {
        const char* target;
        std::function<std::size_t()> sessions;
    };
    const Case cases[] = {
        {"/websocket/device/D1", [] { return ws::data::SessionCount("D1"); }},
        {"/websocket/alarm/D1", [] { return ws::alarm::DeviceSessionCount("D1"); }},
        {"/websocket/alarm", [] { return ws::alarm::AllSessionCount(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto client = connect(c.target);
        ASSERT_TRUE(WaitFor([&] { return c.sessions() == 1; }));
        // The log is shared by the three cases, so this marks where the current one begins and its
        // lines are cut out from there.
        std::size_t before = log.log->Lines().size();
        // The server answers the close frame with its own (RFC 6455 closing handshake).
        EXPECT_TRUE(client->CloseFrame());
        ASSERT_TRUE(WaitFor([&] { return c.sessions() == 0; }));
        // From the second case on, Find is already satisfied by an earlier case's line, and it is
        // the size condition that waits for the two new ones.
        ASSERT_TRUE(WaitFor([&] {
            return log.log->Find([](const LiveLog::Line& l) { return l.message == "Failed to read message:"; }) >= 0 &&
                   log.log->Lines().size() >= before + 2;
        }));
        auto lines = log.log->Lines();
        std::vector<LiveLog::Line> mine(lines.begin() + before, lines.end());
        ASSERT_GE(mine.size(), 2u);
        EXPECT_EQ(mine[0].level, core::Level::Info);
        EXPECT_TRUE(mine[0].message.starts_with("ws连接") && mine[0].message.ends_with("已断开")) << mine[0].message;
        // The session id between the two parts has 36 characters. Sizes are in bytes: 2 for ws and
        // 3 for each of the five Chinese characters make 17, so the line has 53.
        EXPECT_EQ(mine[0].message.size(), std::string("ws连接已断开").size() + 36);
        EXPECT_EQ(mine[1].level, core::Level::Error);
        EXPECT_EQ(mine[1].message, "Failed to read message:");
        EXPECT_FALSE(mine[1].error.empty());
    }
}

TEST_F(LiveTest, DroppedClientLeavesItsRegistryAndLaterSendsReturnAtOnce) {
    auto dropped = connect("/websocket/device/D1");
    auto alarms = connect("/websocket/alarm/D1");
    ASSERT_TRUE(WaitFor([] { return ws::data::SessionCount("D1") == 1 && ws::alarm::DeviceSessionCount("D1") == 1; }));
    // Drop ends the connection without a close frame, so the server logs only the failed read and
    // not the Info line that a proper close produces.
    dropped->Drop();
    alarms->Drop();
    ASSERT_TRUE(WaitFor([] { return ws::data::SessionCount("D1") == 0 && ws::alarm::DeviceSessionCount("D1") == 0; }));
    EXPECT_EQ(log.log->Find([](const LiveLog::Line& l) { return l.message.ends_with("已断开"); }), -1);
    EXPECT_GE(find("Failed to read message:"), 0);
    // If a dead session were still registered, its queue would fill and a send would have to wait
    // for room. With both registries empty there is nothing to wait on.
    for (int i = 0; i < 3000; ++i) {  // more than a queue holds: none of them waits
        protocol::base::SendData("D1", "{}");
        protocol::base::SendAlarm(alarmOf("D1", "p1"));
    }
}

TEST_F(LiveTest, ClientThatStopsReadingIsClosedWhileAnotherKeepsReceiving) {
    // Each connection keeps the limits in force when it was accepted: short ones for the
    // client that will stop reading, generous ones for the reader on a loaded machine.
    ws::SetConnectionOptions({300ms, 300ms});
    // This client never calls Read, and the small buffer makes its stream fill early. It has to be
    // registered before the options are changed below, or it could be given the long limits.
    auto slow = connect("/websocket/device/D1", 4096);
    ASSERT_TRUE(WaitFor([] { return ws::data::SessionCount("D1") == 1; }));
    ws::SetConnectionOptions({30s, 30s});
    auto fast = connect("/websocket/device/D1");
    ASSERT_TRUE(WaitFor([] { return ws::data::SessionCount("D1") == 2; }));

    constexpr int kMessages = 400;
    std::atomic<int> got{0};
    // The reader needs its own thread: the sends below total about 26 MB, and if nobody read
    // meanwhile, the fast client's queue could fill and hold up the sender too.
    std::thread reader([&] {
        while (got < kMessages) {
            auto m = fast->Read(30s);
            if (!m) return;
            ++got;
        }
    });
    // The quotes make the chunk a valid JSON string of 65538 bytes.
    const std::string chunk = "\"" + std::string(64 * 1024, 'v') + "\"";
    // The slow client may hold up this loop until one of its 300 ms limits runs out; it is then
    // closed, and the remaining messages go to the fast client alone.
    for (int i = 0; i < kMessages; ++i) protocol::base::SendData("D1", chunk);
    reader.join();
    EXPECT_EQ(got.load(), kMessages);
    // Only the fast client is left. Having received all 400 messages, it shows that closing the
    // slow one cost it nothing.
    EXPECT_TRUE(WaitFor([] { return ws::data::SessionCount("D1") == 1; }));
}

TEST_F(LiveTest, AlarmsReachTheirDeviceClientsAndEveryAllAlarmClient) {
    auto d1 = connect("/websocket/alarm/D1");
    auto d2 = connect("/websocket/alarm/D2");
    auto all1 = connect("/websocket/alarm");
    auto all2 = connect("/websocket/alarm");
    ASSERT_TRUE(WaitFor([] {
        return ws::alarm::DeviceSessionCount("D1") == 1 && ws::alarm::DeviceSessionCount("D2") == 1 &&
               ws::alarm::AllSessionCount() == 2;
    }));

    protocol::base::SendAlarm(alarmOf("D1", "a"));
    protocol::base::SendAlarm(alarmOf("D2", "b"));
    protocol::base::SendAlarm(alarmOf("D1", "c"));

    // A read that gives nothing turns into "none", so a missing alarm shows up as a plain mismatch
    // and not as access to an empty optional.
    auto point = [](const std::optional<std::string>& m) {
        return m ? nlohmann::json::parse(*m).value("pointCode", "") : std::string("none");
    };
    // D1's client reads a and then c with nothing between them, which shows that the alarm of D2
    // was not sent to it.
    EXPECT_EQ(point(d1->Read()), "a");
    EXPECT_EQ(point(d1->Read()), "c");
    EXPECT_EQ(point(d2->Read()), "b");
    std::vector<std::string> seen1, seen2;
    for (int i = 0; i < 3; ++i) {
        auto m1 = all1->Read(), m2 = all2->Read();
        ASSERT_TRUE(m1 && m2);
        // Both clients must get the same bytes in the same order, so only the first one's messages
        // are examined further.
        EXPECT_EQ(*m1, *m2);
        seen1.push_back(*m1);
    }
    EXPECT_EQ(point(seen1[0]), "a");
    EXPECT_EQ(point(seen1[1]), "b");
    EXPECT_EQ(point(seen1[2]), "c");

    // ordered_json keeps the keys as they stand in the text; the plain json type would sort them
    // and hide a change in field order.
    auto j = nlohmann::ordered_json::parse(seen1[0]);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "deviceCategory", "deviceType", "deviceName", "deviceCode",
                                              "modelCode", "pointCode", "thresholdType", "location", "locationIds",
                                              "locationName", "source", "value", "type", "level", "content",
                                              "startTime", "endTime", "tag", "typeTag", "state"}));
    // alarmOf sets no end time, and an unset one is sent as this zero time, not as null or an
    // empty string.
    EXPECT_EQ(j["endTime"], "0001-01-01T00:00:00Z");
    EXPECT_NE(seen1[0].find("温度<高>&"), std::string::npos);
}

}  // namespace
}  // namespace ranvex::testing
