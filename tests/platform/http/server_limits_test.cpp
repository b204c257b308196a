/*
 * Checks how the executor and the HTTP server behave at their limits: full queues, busy pools,
 * throwing handlers, very large answers and silent WebSocket clients. The executor is tested on
 * its own; the rest starts a real server through the fixture and talks to it over loopback. Tasks
 * and handlers are held on a shared gate, so a pool is known to be full before the next request
 * goes out. Where a result comes from another thread, tests wait for a condition, not for a fixed
 * time.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/http/executor.h"
#include "platform/http/http_client.h"
#include "platform/http/server.h"
#include "support/wait_for.h"

namespace ranvex::platform::http {
namespace {

using namespace std::chrono_literals;
using ranvex::testing::WaitFor;
using testing::Get;

TEST(Executor, BoundsThreadsAndQueue) {
    // Two threads and three waiting places, so five tasks fit at the same time.
    Executor ex(Executor::Limits{2, 3});
    std::promise<void> release;
    // A shared_future lets several tasks wait on one promise and stays open once set, so a task
    // submitted later passes straight through.
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> ran{0};
    auto task = [&] {
        gate.wait();
        ++ran;
    };
    // Two run at once, three wait, the sixth is refused.
    std::vector<Executor::Outcome> outcomes;
    // The gate is still shut, so no task can finish and free a place: the outcomes are certain to
    // be five accepted and one full.
    for (int i = 0; i < 6; ++i) outcomes.push_back(ex.Submit(task));
    const std::size_t threads = ex.Threads();
    release.set_value();
    std::vector<Executor::Outcome> want(5, Executor::Outcome::Accepted);
    want.push_back(Executor::Outcome::Full);
    EXPECT_EQ(outcomes, want);
    EXPECT_LE(threads, 2u);
    ASSERT_TRUE(WaitFor([&] { return ran.load() == 5; }));
    // Room again once the queue has drained.
    EXPECT_EQ(ex.Submit(task), Executor::Outcome::Accepted);
    // Stop has to let accepted tasks finish: the count is read right after it, with no further
    // wait, and must include the sixth run.
    ex.Stop();
    EXPECT_EQ(ran.load(), 6);
    EXPECT_EQ(ex.Submit(task), Executor::Outcome::Stopped);
}

// Only an executor whose tasks may leave state on their thread reports after each task
// whether more wait; one whose tasks may block (devices, long writes) keeps no state between them.
TEST(Executor, AfterTaskTellsWhetherTasksWait) {
    // The callback below captures nothing, so what it writes to needs static storage.
    static std::mutex mu;
    static std::vector<bool> calls;
    struct Case {
        bool threadState;
        bool wantSeen;  // what the first task sees while two more wait
        // One worker runs three tasks. After the first and the second something still waits, after
        // the third nothing does, hence true, true, false. Without thread state there are no
        // reports, and TasksWaitingHere stays false even with two tasks queued.
        std::vector<bool> wantCalls;
    } cases[] = {{true, true, {true, true, false}}, {false, false, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.threadState);
        calls.clear();
        Executor::SetAfterTask([](bool more) {
            std::lock_guard lock(mu);
            calls.push_back(more);
        });
        Executor ex(Executor::Limits{1, 8, c.threadState});
        std::promise<void> release;
        std::shared_future<void> gate = release.get_future().share();
        // Starts at the opposite of the expected value, so the check fails if the task does not
        // set it.
        std::atomic<bool> seen{!c.wantSeen};
        ex.Submit([&] {
            // Holds the only worker until both other tasks are queued; otherwise it could look
            // before they arrive.
            gate.wait();
            seen = Executor::TasksWaitingHere();
        });
        ex.Submit([] {});
        ex.Submit([] {});
        release.set_value();
        // Reports come from the worker thread, so calls is compared after Stop, when the three
        // tasks are through.
        ex.Stop();
        // The setting belongs to the class, not to one executor, so it would carry over into later
        // executors if left in place.
        Executor::SetAfterTask(nullptr);
        EXPECT_EQ(seen.load(), c.wantSeen);
        EXPECT_EQ(calls, c.wantCalls);
    }
    EXPECT_FALSE(Executor::TasksWaitingHere());  // not a worker thread
}

// Runs a server around an engine. Tests add their routes first, then call start, which fills in
// port for the clients.
struct LimitsTest : ::testing::Test {
    void start(ServerOptions o) {
        o.host = "127.0.0.1";
        // The system picks a free port, so the real number is known only after Listen and is read
        // back through Port().
        o.port = 0;
        // Called from server threads while the test reads the same list, hence the lock.
        o.error_log = [this](const std::string& m, const std::string& e) {
            std::lock_guard lock(mu);
            logged.push_back(m + " | " + e);
        };
        server = std::make_unique<Server>(engine, o);
        ASSERT_TRUE(server->Listen());
        server->Start();
        port = server->Port();
    }
    void TearDown() override {
        // Must happen before the members go: logged and mu are declared after server and so are
        // destroyed before it, while the log callback uses both.
        if (server) server->Stop();
    }
    std::vector<std::string> logs() {
        // Returns a copy made under the lock, so the caller can inspect it while the server goes
        // on logging.
        std::lock_guard lock(mu);
        return logged;
    }
    std::shared_ptr<Engine> engine = std::make_shared<Engine>();
    std::unique_ptr<Server> server;
    uint16_t port = 0;
    std::mutex mu;
    std::vector<std::string> logged;  // guarded by mu
};

TEST_F(LimitsTest, BusyHandlersAnswer503ThroughTheMiddleware) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> entered{false};
    engine->Use([](Context& c) {
        c.SetHeader("X-Seen", "1");
        c.Next();
    });
    engine->GET("/block", [&](Context& c) {
        entered = true;
        gate.wait();
        c.String(200, "done");
    });
    ServerOptions o;
    o.handler_threads = 1;
    // With one thread and no waiting places, a second request can't be taken while the first is
    // held.
    o.handler_queue = 0;
    start(o);
    // Get blocks until the answer arrives, so the held request needs a thread of its own.
    auto first = std::async(std::launch::async, [&] { return Get(port, "/block"); });
    // Once the handler has been entered its thread is surely taken; without this wait either
    // request could be the one refused.
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    auto busy = Get(port, "/block");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "Service Unavailable");
    // The header is set by the middleware, which proves that the 503 passed through the chain and
    // was not written around it.
    EXPECT_EQ(busy.Header("X-Seen"), std::optional<std::string>("1"));
    release.set_value();
    EXPECT_EQ(first.get().status, 200);
    // The answer may reach the client before its handler thread is back for the next task.
    EXPECT_TRUE(WaitFor([&] { return Get(port, "/block").status == 200; }));
}

TEST_F(LimitsTest, HandlerThatThrowsDropsTheConnectionWithALogLine) {
    // An int is no std::exception and has no text, so the log line says "unknown exception". No
    // recovery middleware is installed here, so both throws reach the server itself.
    engine->GET("/odd", [](Context&) { throw 42; });
    engine->GET("/std", [](Context&) { throw std::runtime_error("broken handler"); });
    start({});
    EXPECT_TRUE(Get(port, "/odd").closed);
    EXPECT_TRUE(Get(port, "/std").closed);
    // The client can notice the dropped connection before the line is in the list.
    ASSERT_TRUE(WaitFor([&] { return logs().size() == 2; }));
    auto l = logs();
    EXPECT_EQ(l[0], "http: handler failed, connection dropped: GET /odd | unknown exception");
    EXPECT_EQ(l[1], "http: handler failed, connection dropped: GET /std | broken handler");
}

TEST_F(LimitsTest, EachPoolAnswers503OnItsOwnAndNetworkRoutesNeedNone) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> entered{0};
    engine->Use([](Context& c) {
        c.SetHeader("X-Seen", "1");
        c.Next();
    });
    auto blocking = [&](Context& c) {
        ++entered;
        gate.wait();
        c.String(200, "done");
    };
    // Without options a route uses the handler pool. The two read routes run on the store pool,
    // and /ping runs on the network thread itself, which is why it must not block.
    engine->GET("/slow", blocking);
    engine->GET("/slow-read", blocking, RouteOptions{kDefaultBodyLimit, RunOn::Store});
    engine->GET("/read", [](Context& c) { c.String(200, "read"); }, RouteOptions{kDefaultBodyLimit, RunOn::Store});
    engine->GET("/ping", [](Context& c) { c.String(200, "pong"); }, RouteOptions{kDefaultBodyLimit, RunOn::Network});
    ServerOptions o;
    o.handler_threads = 1;
    o.store_threads = 1;
    o.handler_queue = 0;
    start(o);

    // The handler thread is taken: store reads and network routes still answer.
    auto slow = std::async(std::launch::async, [&] { return Get(port, "/slow"); });
    // The count identifies who is held: 1 means the handler thread is taken, 2 further down means
    // the store worker is as well.
    ASSERT_TRUE(WaitFor([&] { return entered.load() == 1; }));
    EXPECT_EQ(Get(port, "/slow").status, 503);
    EXPECT_EQ(Get(port, "/read").body, "read");

    // Now the store worker is taken too: only the network routes and the not-found answer are left.
    auto slowRead = std::async(std::launch::async, [&] { return Get(port, "/slow-read"); });
    ASSERT_TRUE(WaitFor([&] { return entered.load() == 2; }));
    auto busy = Get(port, "/read");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "Service Unavailable");
    EXPECT_EQ(busy.Header("X-Seen"), std::optional<std::string>("1"));
    // Repeated on new connections, so the result does not rest on a single lucky answer while both
    // pools are held.
    for (int i = 0; i < 20; ++i) {
        auto pong = Get(port, "/ping");
        EXPECT_EQ(pong.status, 200);
        EXPECT_EQ(pong.body, "pong");
        EXPECT_EQ(pong.Header("X-Seen"), std::optional<std::string>("1"));
    }
    // No route matches, yet the answer comes with both pools taken, so a miss can't depend on
    // either; the header shows that middleware still ran.
    auto missing = Get(port, "/nothing-here");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.Header("X-Seen"), std::optional<std::string>("1"));

    // Both held handlers wait on this one promise, so they are let go together.
    release.set_value();
    EXPECT_EQ(slow.get().body, "done");
    EXPECT_EQ(slowRead.get().body, "done");
    EXPECT_EQ(Get(port, "/read").body, "read");
}

TEST_F(LimitsTest, NetworkRouteCannotTakeTheConnectionOverAndFailuresStayContained) {
    std::atomic<bool> refused{false};
    engine->GET("/upgrade-inline", [&](Context& c) {
        // A route on the network thread gets an error here instead of a connection. The request
        // remains ordinary HTTP, so the handler can still answer 200 with the error's message as
        // the body.
        auto ws = c.UpgradeWebSocket();
        refused = !ws;
        c.String(200, ws ? "taken" : ws.error().message);
    }, RouteOptions{kDefaultBodyLimit, RunOn::Network});
    engine->GET("/throw-inline", [](Context&) { throw std::runtime_error("inline failure"); },
                RouteOptions{kDefaultBodyLimit, RunOn::Network});
    engine->GET("/ok", [](Context& c) { c.String(200, "ok"); }, RouteOptions{kDefaultBodyLimit, RunOn::Network});
    start({});
    auto r = Get(port, "/upgrade-inline");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "websocket: request has no network connection");
    EXPECT_TRUE(refused.load());
    EXPECT_TRUE(Get(port, "/throw-inline").closed);
    ASSERT_TRUE(WaitFor([&] { return logs().size() == 1; }));
    EXPECT_EQ(logs()[0], "http: handler failed, connection dropped: GET /throw-inline | inline failure");
    // Served after the throw, which shows that the failure cost its own connection and not the
    // network thread.
    EXPECT_EQ(Get(port, "/ok").body, "ok");
}

TEST_F(LimitsTest, AnswerLargerThanTheSocketBufferArrivesWhole) {
    // 12 MiB, too much for one socket write to take at once, so the server has to continue a
    // partly written answer.
    std::string big(12u << 20, '\0');
    // Letters advance by 7, so i = 1 gives 'h', and i / 4096 shifts the sequence by one more
    // letter per 4 KiB. A block that is lost, repeated or out of place therefore changes the text.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    engine->GET("/big", [&](Context& c) { c.Data(200, "application/octet-stream", big); },
                RouteOptions{kDefaultBodyLimit, RunOn::Network});
    engine->GET("/big-pooled", [&](Context& c) { c.Data(200, "application/octet-stream", big); });
    start({});
    // The same answer is sent from a network route and from a pooled one, since it starts on a
    // different thread in each.
    for (const char* path : {"/big", "/big-pooled"}) {
        SCOPED_TRACE(path);
        auto r = Get(port, path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.Header("Content-Length"), std::optional<std::string>(std::to_string(big.size())));
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 12 MiB strings on a
        // mismatch.
        EXPECT_TRUE(r.body == big) << "body of " << r.body.size() << " bytes differs";
    }
}

// A client that completes the handshake and then neither reads nor answers pings.
int halfOpenClient(uint16_t port) {
    // A raw socket is used because a WebSocket library answers pings by itself while it reads.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    const std::string hs =
        "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd, hs.data(), hs.size(), 0);
    char buf[512];
    std::string got;
    // The blank line ends the handshake answer and may come in pieces, so received bytes are
    // gathered until it shows up. Zero or less from recv means a close or an error.
    while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    // On 101 the socket stays open and belongs to the caller, who closes it; -1 stands for a
    // failed connect or a refused upgrade.
    return got.starts_with("HTTP/1.1 101") ? fd : -1;
}

TEST_F(LimitsTest, AsyncWebSocketKeepsLiveClientsAndEndsHalfOpenOnes) {
    // Shared with the callbacks, which may run until the server stops after the test body.
    struct Ends {
        std::mutex mu;
        std::vector<Error> list;  // guarded by mu
    };
    auto ends = std::make_shared<Ends>();
    auto handlersRunning = std::make_shared<std::atomic<int>>(0);
    engine->WebSocket("/ws", [ends, handlersRunning](Context&, Result<std::shared_ptr<WebSocketConn>> ws) {
        if (!ws) return;
        ++*handlersRunning;
        auto conn = *ws;
        ASSERT_TRUE(conn->IsAsync());
        // The message callback holds the connection weakly and locks it for each message, while
        // the end callback holds it strongly. The connection thus lives at least as long as the
        // end callback is kept.
        std::weak_ptr<WebSocketConn> weak = conn;
        conn->StartReading(
            [weak](std::string m) {
                auto c = weak.lock();
                if (!c) return;
                if (m == "later") {
                    // Answered after several idle periods: the client is kept alive by its pongs.
                    std::thread([c] {
                        // The thread owns c, so the connection object outlives the sleep even if
                        // the client leaves meanwhile.
                        std::this_thread::sleep_for(1s);
                        c->WriteTextAsync(std::make_shared<const std::string>("late"), 5s, [](Result<void>) {});
                    }).detach();
                    return;
                }
                // The text is passed in a shared_ptr, so it can outlive this callback while the
                // write is still under way.
                c->WriteTextAsync(std::make_shared<const std::string>("echo:" + m), 5s, [](Result<void>) {});
            },
            [ends, conn](Error e) {
                std::lock_guard lock(ends->mu);
                ends->list.push_back(e);
            });
        --*handlersRunning;  // the handler returns at once: no thread stays with the client
    });
    ServerOptions o;
    // The "later" answer takes 1 s, more than three of these periods, so a client that survives
    // until then was kept by its pongs and not by its messages.
    o.websocket_idle_timeout = 300ms;
    start(o);

    testing::WsClient live;
    ASSERT_TRUE(live.Connect(port, "/ws"));
    ASSERT_TRUE(live.Send("a"));
    EXPECT_EQ(live.Read(), std::optional<std::string>("echo:a"));
    // The echo may come before the handler's thread is back from starting the reads.
    EXPECT_TRUE(WaitFor([&] { return handlersRunning->load() == 0; }, 2s));

    int silent = halfOpenClient(port);
    ASSERT_GE(silent, 0);
    // While the live client reads (and so answers pings) for several idle periods, the
    // silent one is cut off.
    ASSERT_TRUE(live.Send("later"));
    // This read spans the whole delay and keeps the live client answering pings; without a pending
    // read it would look as silent as the other one.
    EXPECT_EQ(live.Read(5s), std::optional<std::string>("late"));
    // Exactly one end is expected: a second would mean that the live client was cut off too.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard lock(ends->mu);
        return ends->list.size() == 1;
    }));
    {
        std::lock_guard lock(ends->mu);
        // Being cut off for silence reaches the end callback as a read error.
        EXPECT_EQ(ends->list[0].kind, ErrorKind::Read) << ends->list[0].message;
    }
    ::close(silent);
    // A last exchange shows that ending the silent client left the live connection working.
    ASSERT_TRUE(live.Send("b"));
    EXPECT_EQ(live.Read(), std::optional<std::string>("echo:b"));
}

}  // namespace
}  // namespace ranvex::platform::http
