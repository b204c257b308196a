/*
 * Tests the connection's bounded queue and closing rules on a fake socket, then the order and
 * encoding of alarm delivery, and the session id. Send puts a message in the queue, and WriteLoop
 * starts moving queued messages to the socket. Tests that need a full queue simply do not start
 * the writer, so nothing drains. Short waits on a future show that a sender is blocked, and
 * closing the connection is what releases it.
 */
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ws/alarm/websocket.h"
#include "support/wait_for.h"
#include "ws/log_capture.h"
#include "ws/ws_connection.h"

namespace ranvex::ws {
namespace {

using namespace std::chrono_literals;

// A socket that records frames and blocks reads until closed; a write is done when the call
// returns.
class FakeSocket : public platform::http::WebSocketConn {
public:
    // The predicate covers both a spurious wakeup and a Close that came before the wait; either
    // way Read returns only once closed is set, and then always as a failure.
    Result<std::string> Read() override {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return closed; });
        return Fail(ErrorKind::Closed, "closed");
    }
    Result<void> WriteText(std::string_view message, std::chrono::milliseconds) override {
        std::lock_guard lock(mu);
        if (closed || failWrites) return Fail(ErrorKind::Write, "write failed");
        written.emplace_back(message);
        return {};
    }
    void Close() override {
        std::lock_guard lock(mu);
        // Counts each call, even on a closed socket, so the tests can tell one close from several.
        ++closes;
        closed = true;
        cv.notify_all();
    }
    void SetCloseHandler(std::function<void(int, std::string)>) override {}
    std::string RemoteAddress() const override { return "fake"; }

    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;            // guarded by mu
    bool failWrites = false;        // guarded by mu
    int closes = 0;                 // guarded by mu
    std::vector<std::string> written;  // guarded by mu
};

Connection::Message msg(const std::string& s) { return std::make_shared<const std::string>(s); }

// Works only while no writer is running, as a drained queue would not stay full. A failed ASSERT
// leaves this function but not the calling test.
void fill(Connection& c) {
    for (std::size_t i = 0; i < Connection::kQueueCapacity; ++i) ASSERT_TRUE(c.Send(msg(std::to_string(i))));
}

TEST(Connection, FullQueueHoldsTheSenderUntilTheClientCloses) {
    auto sock = std::make_shared<FakeSocket>();
    // The second option limits how long Send waits for room. At 60 s it cannot expire within the
    // 100 ms check, so only Close can free the sender.
    Connection c(sock, ConnectionOptions{10s, 60s});
    fill(c);
    auto blocked = std::async(std::launch::async, [&] { return c.Send(msg("late")); });
    EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
    c.Close();
    EXPECT_FALSE(blocked.get());
    EXPECT_EQ(c.Queued(), 0u);
    EXPECT_FALSE(c.Send(msg("after")));  // closed: no wait at all
}

TEST(Connection, QueueFullPastTheDeadlineClosesTheConnection) {
    auto sock = std::make_shared<FakeSocket>();
    Connection c(sock, ConnectionOptions{10s, 50ms});
    fill(c);
    // No one closes or drains here: after 50 ms Send itself gives up, closes the connection and
    // drops what was queued.
    EXPECT_FALSE(c.Send(msg("late")));
    EXPECT_TRUE(c.IsClosed());
    EXPECT_EQ(c.Queued(), 0u);
    std::lock_guard lock(sock->mu);
    EXPECT_EQ(sock->closes, 1);
}

TEST(Connection, CloseRunsOnceWhoeverCallsIt) {
    auto sock = std::make_shared<FakeSocket>();
    auto c = std::make_shared<Connection>(sock);
    std::vector<std::thread> closers;
    for (int i = 0; i < 8; ++i) closers.emplace_back([c] { c->Close(); });
    for (auto& t : closers) t.join();
    // Lets go of the test's reference after the closers are done, so a second close made during
    // destruction would be counted as well.
    c.reset();
    std::lock_guard lock(sock->mu);
    EXPECT_EQ(sock->closes, 1);
}

TEST(Connection, WriterSendsInOrderAndAFailedWriteClosesTheConnection) {
    auto sock = std::make_shared<FakeSocket>();
    auto c = std::make_shared<Connection>(sock);
    for (auto s : {"a", "b", "c"}) ASSERT_TRUE(c->Send(msg(s)));
    // Returns without waiting for the connection to close; messages sent later are still written,
    // as "d" below shows.
    c->WriteLoop();
    ASSERT_TRUE(testing::WaitFor([&] {
        std::lock_guard lock(sock->mu);
        return sock->written.size() == 3;
    }, 10s));
    {
        std::lock_guard lock(sock->mu);
        sock->failWrites = true;
    }
    // True means the message was accepted, not delivered. The fake socket fails the write within
    // the call, so the closed state can be checked right after Send.
    ASSERT_TRUE(c->Send(msg("d")));
    EXPECT_TRUE(c->IsClosed());
    std::lock_guard lock(sock->mu);
    EXPECT_EQ(sock->written, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SendAlarm, DeviceClientsComeBeforeTheClientsOfAllAlarms) {
    auto devSock = std::make_shared<FakeSocket>();
    auto allSock = std::make_shared<FakeSocket>();
    auto dev = std::make_shared<Connection>(devSock, ConnectionOptions{10s, 60s});
    auto all = std::make_shared<Connection>(allSock, ConnectionOptions{10s, 60s});
    // The alarm registries outlive the test, so the sessions added here are removed at the end;
    // one left behind would receive the alarms of later tests.
    alarm::addDeviceAlarmSession("D1", "s-dev", dev);
    alarm::addAllAlarmSession("s-all", all);
    fill(*dev);  // the device's client has a full queue: the sender waits on it first

    models::alarm::Alarm a;
    a.DeviceCode = "D1";
    a.PointCode = "p1";
    auto sent = std::async(std::launch::async, [&] { alarm::SendAlarm(a); });
    EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout);
    // Zero while the sender is stuck on the device's client shows that the all-alarms client has
    // not been reached yet. After dev closes, the send goes on and the count becomes 1.
    EXPECT_EQ(all->Queued(), 0u);
    dev->Close();
    sent.get();
    EXPECT_EQ(all->Queued(), 1u);

    alarm::removeDeviceAlarmSession("D1", "s-dev");
    alarm::removeAllAlarmSession("s-all");
    all->Close();
}

TEST(SendAlarm, TextThatIsNotUtf8IsReplacedAndTheAlarmDelivered) {
    testing::ScopedLiveLog log;
    auto sock = std::make_shared<FakeSocket>();
    auto all = std::make_shared<Connection>(sock);
    alarm::addAllAlarmSession("s-all", all);
    models::alarm::Alarm a;
    a.DeviceCode = "D1";
    a.Content = "\xff\xfe";  // not UTF-8
    alarm::SendAlarm(a);
    // The writer has not started, so the alarm is still in the queue and can be counted.
    EXPECT_EQ(all->Queued(), 1u);
    all->WriteLoop();
    ASSERT_TRUE(testing::WaitFor([&] {
        std::lock_guard lock(sock->mu);
        return !sock->written.empty();
    }, 10s));
    all->Close();
    {
        std::lock_guard lock(sock->mu);
        // Each of the two bad bytes becomes its own U+FFFD, which is EF BF BD in UTF-8, so six
        // bytes stand between the quotes.
        EXPECT_NE(sock->written[0].find("\"content\":\"\xEF\xBF\xBD\xEF\xBF\xBD\""), std::string::npos)
            << sock->written[0];
    }
    EXPECT_EQ(log.log->Find([](const auto& l) { return l.level == core::Level::Error; }), -1);
    alarm::removeAllAlarmSession("s-all");
}

TEST(SessionId, IsARandomVersionFourUuid) {
    auto a = NewSessionId(), b = NewSessionId();
    // 32 hex digits and 4 hyphens make 36; the version digit follows 8 + 1 + 4 + 1 characters, at
    // index 14.
    ASSERT_EQ(a.size(), 36u);
    EXPECT_EQ(a[14], '4');
    EXPECT_EQ(a[8], '-');
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ranvex::ws
