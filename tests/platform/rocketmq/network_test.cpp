// The queue on bad networks: a broker that reads large frames slowly, a first connect that
// completes late, and a key that makes more than the broker takes. What the broker stores, in
// which order, and what the producer says of each message.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peers/rocketmq/peer_process.h"
#include "platform/rocketmq/producer.h"
#include "platform/rocketmq/producer_fixture.h"
#include "platform/rocketmq/remoting_client.h"
#include "platform/rocketmq/send_queue.h"
#include "support/wait_for.h"

namespace ranvex::platform::rocketmq {
namespace {

using namespace std::chrono_literals;

// One broker that reads each connection at most `bytes` every `everyMs` ms.
json slowReader(int bytes, int everyMs) {
    json config = oneBroker();
    config["brokers"][0]["readBytes"] = bytes;
    config["brokers"][0]["readEveryMs"] = everyMs;
    return config;
}

// A peer taking a large frame over several seconds is slow, not dead: the connection is
// kept through a silence time-out of 1.5 s, the frame is written whole and answered on it,
// also when its request expires while it is being written, and so is the next request. The
// requests behind the large one time out, before they were written (those never reach the
// peer) or after (unanswered).
TEST(RemotingClient, PeerTakingALargeFrameSlowlyKeepsItsConnection) {
    struct Case {
        const char* name;
        std::size_t size;
        std::chrono::milliseconds largeDeadline;
        bool largeAnswered;
        int readEveryMs;  // 64 KB each
    };
    // The sender's kernel takes some 800 KB at once and more as the peer reads: the frame that
    // expires is larger, so that most of it is still to be written then.
    const Case cases[] = {{"answered", 1u << 20, 30s, true, 200}, {"expires while it is written", 3u << 20, 300ms, false, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RocketMqPeer peer;
        ASSERT_TRUE(peer.Start(slowReader(64 * 1024, c.readEveryMs)));
        RemotingClient client(RemotingOptions{.silenceTimeout = 1500ms});
        const std::string addr = peer.Broker("broker-a");
        // Queued in this order on the connection: the large frame first.
        std::promise<Result<RemotingCommand>> large;
        client.InvokeAsync(addr, heartbeatRequest(c.size), Clock::now() + c.largeDeadline,
                           [&](Result<RemotingCommand> r) { large.set_value(std::move(r)); });
        std::vector<std::future<Result<RemotingCommand>>> behind;
        for (int i = 0; i < 3; ++i) {
            auto answer = std::make_shared<std::promise<Result<RemotingCommand>>>();
            behind.push_back(answer->get_future());
            client.InvokeAsync(addr, heartbeatRequest(), Clock::now() + 400ms,
                               [answer](Result<RemotingCommand> r) { answer->set_value(std::move(r)); });
        }
        size_t written = 2;  // the large one and the last
        for (auto& f : behind) {
            auto r = f.get();
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().kind == ErrorKind::Unanswered || r.error().kind == ErrorKind::Timeout) << r.error().message;
            written += r.error().kind == ErrorKind::Unanswered;
        }
        auto answered = large.get_future().get();
        EXPECT_EQ(answered.has_value(), c.largeAnswered) << (answered ? "answered" : answered.error().message);
        if (!answered) {
            EXPECT_EQ(answered.error().kind, ErrorKind::Unanswered) << answered.error().message;
        }
        auto next = client.Invoke(addr, heartbeatRequest(), Clock::now() + 10s);
        EXPECT_TRUE(next) << next.error().message;
        EXPECT_EQ(peer.Connections("broker-a"), 1);
        EXPECT_EQ(peer.FramesWithCode(kHeartBeat).size(), written);
        for (const auto& f : peer.Frames()) EXPECT_FALSE(f.contains("malformed")) << f.dump();
    }
}

// What gives a connection up, and what keeps it. Each row runs its requests, one after the
// other (a command to the broker first, where one is given), against a broker that may start
// silent, then lets the broker go on and sends one more request, which must be answered.
TEST(RemotingClient, DeadConnectionIsGivenUpAndAPausedOrSlowOneKept) {
    struct Request {
        const char* before;  // a command to the broker, or empty
        std::size_t padding;
        std::chrono::milliseconds deadline;
        const char* ends;  // a text of the failure; empty: not looked at; "ok": answered
    };
    struct Case {
        const char* name;
        json broker;
        RemotingOptions options;
        std::vector<Request> requests;
        int connections;
    };
    json slow = delayedBroker(500), silent = oneBroker("silent"), shut = oneBroker(), taking = oneBroker(),
         takingSilent = oneBroker("silent");
    shut["brokers"][0]["socketBuffer"] = 64 * 1024;
    taking["brokers"][0]["receiveBuffer"] = 8 << 20;
    takingSilent["brokers"][0]["receiveBuffer"] = 8 << 20;
    const Request small{"", 0, 300ms, ""}, answered{"", 0, 10s, "ok"};
    const char* pause = "pause broker-a 600000";
    const Case cases[] = {
        // Answers come after each time-out: bytes come, the connection answers.
        {"slow answers", slow, {.silenceTimeout = 1000ms, .noAnswerTimeout = 2000ms},
         {small, small, small, small, small, small}, 1},
        // No byte for the no-answer limit while requests waited: given up once.
        {"silent", silent, {.silenceTimeout = 1000ms, .noAnswerTimeout = 1000ms},
         {small, small, small, small, small, small}, 2},
        // The peer's window stays shut: bytes written wait, none taken.
        {"window shut", shut, {.silenceTimeout = 1000ms},
         {answered, {pause, 1u << 20, 30s, "took no byte written to it in time, connection closed"}}, 2},
        // The peer's kernel takes every byte while its program reads nothing: alive.
        {"paused, every byte taken", taking, {.silenceTimeout = 1000ms},
         {answered, {pause, 1u << 20, 2500ms, ": no answer in time"}, {"", 0, 2500ms, ": no answer in time"}}, 1},
        // Every byte taken and none answered for the no-answer limit: given up.
        {"no answer for the limit, every byte taken", takingSilent,
         {.silenceTimeout = 1000ms, .noAnswerTimeout = 1500ms}, {{"", 0, 30s, "in time, connection closed"}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RocketMqPeer peer;
        ASSERT_TRUE(peer.Start(c.broker));
        RemotingClient client(c.options);
        const std::string addr = peer.Broker("broker-a");
        for (const auto& req : c.requests) {
            if (*req.before != '\0') {
                // Idle first, so that nothing looks at the connection any more when the request comes.
                std::this_thread::sleep_for(1s);
                ASSERT_TRUE(peer.Command(req.before));
            }
            const auto began = Clock::now();
            auto r = client.Invoke(addr, heartbeatRequest(req.padding), began + req.deadline);
            if (std::string(req.ends) == "ok") {
                ASSERT_TRUE(r) << r.error().message;
                continue;
            }
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::Unanswered) << r.error().message;
            if (*req.ends == '\0') continue;
            EXPECT_NE(r.error().message.find(req.ends), std::string::npos) << r.error().message;
            // Given up by its rule, long before the request's own deadline.
            if (req.deadline > 10s) {
                EXPECT_LT(Clock::now() - began, req.deadline / 2);
            }
        }
        ASSERT_TRUE(peer.Command("pause broker-a 0"));
        ASSERT_TRUE(peer.Command("mode broker-a ok"));
        auto next = client.Invoke(addr, heartbeatRequest(), Clock::now() + 10s);
        EXPECT_TRUE(next) << next.error().message;
        EXPECT_EQ(peer.Connections("broker-a"), c.connections);
    }
}

// The first request expires while the connection is still connecting (the broker's listen
// queue is full, so the connect completes only at a retransmission of its SYN). Its wait ends
// with it: the connection, once open, is idle between requests and never taken for silent.
TEST(RemotingClient, RequestThatExpiresWhileConnectingLeavesNoWaitBehind) {
    RocketMqPeer peer;
    json config = oneBroker();
    config["brokers"][0]["lateConnect"] = true;
    ASSERT_TRUE(peer.Start(config));
    RemotingClient client(RemotingOptions{.silenceTimeout = 1000ms});
    const std::string addr = peer.Broker("broker-a");
    auto first = client.Invoke(addr, heartbeatRequest(), Clock::now() + 300ms);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, ErrorKind::Timeout) << first.error().message;  // it was never written
    ASSERT_TRUE(peer.Command("accept broker-a"));
    auto answered = client.Invoke(addr, heartbeatRequest(), Clock::now() + 10s);
    ASSERT_TRUE(answered) << answered.error().message;
    std::this_thread::sleep_for(1500ms);  // idle past the silence time-out
    auto again = client.Invoke(addr, heartbeatRequest(), Clock::now() + 10s);
    EXPECT_TRUE(again) << again.error().message;
    EXPECT_EQ(peer.Connections("broker-a"), 1);
    EXPECT_EQ(peer.FramesWithCode(kHeartBeat).size(), 2u);
}

// What the broker stored against what the producer said of each message: a message reported
// stored is stored, one reported not stored (not "may be stored") is not, and nothing is
// stored twice.
void expectTrueAccount(const RocketMqPeer& peer, Outcomes& outcomes) {
    std::map<std::string, int> stored;
    for (const auto& m : peer.Messages()) {
        const std::string body = m["body"];
        stored[body.substr(0, body.find(' '))] += 1;
    }
    int unanswered = 0;
    std::lock_guard lock(outcomes.mu);
    for (const auto& [body, r] : outcomes.byBody) {
        SCOPED_TRACE(body);
        EXPECT_LE(stored[body], 1);
        if (r) {
            EXPECT_EQ(stored[body], 1);
        } else if (r.error().kind == ErrorKind::Unanswered) {
            EXPECT_NE(r.error().message.find("may be stored"), std::string::npos) << r.error().message;
            unanswered += 1;
        } else {
            EXPECT_EQ(stored[body], 0) << r.error().message;
        }
    }
    ::testing::Test::RecordProperty("unanswered", unanswered);
}

// The arrival order of each key's messages at the broker ("key#n ..." bodies).
void expectEachKeyInOrder(const RocketMqPeer& peer) {
    std::map<std::string, int> last;
    for (const auto& m : peer.Messages()) {
        const std::string body = m["body"];
        const auto hash = body.find('#');
        if (hash == std::string::npos) continue;
        const int n = std::stoi(body.substr(hash + 1));
        auto [it, fresh] = last.try_emplace(body.substr(0, hash), n);
        if (!fresh) {
            EXPECT_GT(n, it->second) << body;
        }
        it->second = n;
    }
}

// Rounds of messages "s<k>#<round>" from 20 keys, one round every 200 ms, and with bigEvery
// above 0 a message "big#<round> x..." of bigBytes from key "big" every bigEvery rounds;
// beforeRound, when given, runs first in each round. Adds what it queued to made.
void pushRounds(Producer& p, Outcomes& outcomes, int rounds, int bigEvery, std::size_t bigBytes, int& made,
                const std::function<void(int)>& beforeRound = {}) {
    for (int round = 0; round < rounds; ++round, std::this_thread::sleep_for(200ms)) {
        if (beforeRound) beforeRound(round);
        for (int k = 0; k < 20; ++k, ++made) {
            const std::string body = "s" + std::to_string(k) + "#" + std::to_string(round);
            ASSERT_TRUE(p.Enqueue(Message{"T", body, {}}, "s" + std::to_string(k), outcomes.For(body)));
        }
        if (bigEvery == 0 || round % bigEvery != 0) continue;
        const std::string body = "big#" + std::to_string(round);
        ASSERT_TRUE(p.Enqueue(Message{"T", body + " " + std::string(bigBytes, 'x'), {}}, "big", outcomes.For(body)));
        ++made;
    }
}

// A connection kept all along: the one connection, none given up, nothing stored twice, each
// key's messages in the order made, and what the producer said of each holds.
void expectOneConnectionInOrder(const RocketMqPeer& peer, LogLines& log, Outcomes& outcomes) {
    EXPECT_EQ(peer.Connections("broker-a"), 1);
    EXPECT_EQ(log.Count(log::Level::Warn, "connection closed"), 0) << log.Text("connection closed");
    const auto copies = peer.CopiesOf();
    EXPECT_EQ(copies.byKey, 0);
    EXPECT_EQ(copies.byBody, 0);
    expectEachKeyInOrder(peer);
    expectTrueAccount(peer, outcomes);
}

// A broker that reads about 320 KB a second: one key's 800 KB messages take longer than the
// send time-out (2 s) to be read, and the small keys' sends wait behind them on the connection. The
// connection is kept (the broker takes bytes all along), each key's messages are stored in the
// order made, none twice, and what the producer reports holds: a send that timed out after it
// was written says the broker may have it.
TEST(Delivery, SlowLinkKeepsEachKeysOrderAndTellsALossFromAnUnknown) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(slowReader(64 * 1024, 200)));
    ScopedClientLog logs;
    auto p = started(peer.NameServers(), 2, 2s);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SendSync(Message{"T", "warm-up", {}}));  // the route and the connection
    Outcomes outcomes;
    int made = 0;
    pushRounds(*p, outcomes, 32, 8, 800 * 1024, made);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return outcomes.Size() == static_cast<size_t>(made); }, 60s));
    p->Shutdown();
    expectOneConnectionInOrder(peer, *logs.log, outcomes);
}

// A broker whose kernel, or a proxy in front of it, takes every byte while its program is
// paused, or reads large frames slowly from what it took: the sends written meanwhile end by
// their own time-out, each key's next messages are written behind them on the one connection,
// and the broker stores every message once, in the order each key made them.
struct TakingCase {
    const char* name;
    int pauseMs;     // the broker reads nothing for this long, two seconds in
    bool slowLarge;  // it reads 64 KB every 200 ms, and key "big" makes a 1 MB message every 5 s
    int seconds;     // of pushing
};

void PrintTo(const TakingCase& c, std::ostream* os) { *os << c.name; }

class BrokerTakingEveryByte : public ::testing::TestWithParam<TakingCase> {};

TEST_P(BrokerTakingEveryByte, LosesAndReordersNothingOnOneConnection) {
    const TakingCase& c = GetParam();
    json config = c.slowLarge ? slowReader(64 * 1024, 200) : oneBroker();
    config["brokers"][0]["receiveBuffer"] = 8 << 20;
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(config));
    ScopedClientLog logs;
    auto p = started(peer.NameServers(), 2, 3s);
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->SendSync(Message{"T", "warm-up", {}}));  // the route and the connection
    Outcomes outcomes;
    int made = 0;
    pushRounds(*p, outcomes, c.seconds * 5, c.slowLarge ? 25 : 0, 1u << 20, made, [&](int round) {
        if (round == 10 && c.pauseMs > 0) {
            ASSERT_TRUE(peer.Command("pause broker-a " + std::to_string(c.pauseMs)));
        }
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return outcomes.Size() == static_cast<size_t>(made); }, 90s));
    // What was written is read, however late.
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Messages().size() >= static_cast<size_t>(made) + 1; }, 60s));
    p->Shutdown();
    EXPECT_EQ(peer.Messages().size(), static_cast<size_t>(made) + 1);
    expectOneConnectionInOrder(peer, *logs.log, outcomes);
}

INSTANTIATE_TEST_SUITE_P(Delivery, BrokerTakingEveryByte,
                         ::testing::Values(TakingCase{"Paused8s", 8000, false, 14}, TakingCase{"Paused20s", 20000, false, 26},
                                           TakingCase{"LargeFramesReadSlowly", 0, true, 12}),
                         [](const ::testing::TestParamInfo<TakingCase>& info) { return std::string(info.param.name); });

// The broker stores a message and closes the connection before its answer, with most of the
// send time-out left: the send ends as one the broker may have and is not sent again; the next
// send goes out on a new connection.
TEST(Delivery, SendCutOffAfterItWasWrittenIsNotSentAgain) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(oneBroker("vanish")));
    auto p = started(peer.NameServers(), 2, 10s);
    ASSERT_TRUE(p);
    auto cut = p->SendSync(Message{"T", "once", {}});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ErrorKind::Unanswered) << cut.error().message;
    EXPECT_NE(cut.error().message.find("may be stored"), std::string::npos) << cut.error().message;
    auto next = p->SendSync(Message{"T", "next", {}});
    EXPECT_TRUE(next) << next.error().message;
    p->Shutdown();
    std::vector<std::string> stored;
    for (const auto& m : peer.Messages()) stored.push_back(m["body"]);
    EXPECT_EQ(stored, (std::vector<std::string>{"once", "next"}));
    EXPECT_EQ(peer.Connections("broker-a"), 2);
}

// A far route: a new topic whose two lookups take 2.5 s of the 3 s send time-out,
// and a broker whose first connect completes only at a SYN retransmission. The first send
// expires while connecting and is reported not sent; the connection, once open, is kept
// through a pause longer than the silence time-out, and nothing is stored twice.
TEST(Delivery, LateFirstConnectOnAFarRouteLeavesNoWaitBehind) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start({{"autoCreate", true},
                            {"nameServerDelayMs", 1250},
                            {"brokers", {{{"name", "broker-a"}, {"delayMs", 500}, {"lateConnect", true}}}},
                            {"topics", {{"TBW102", {{{"broker", "broker-a"}, {"writeQueueNums", 4}}}}}}}));
    ScopedClientLog logs;
    auto p = started(peer.NameServers());
    ASSERT_TRUE(p);
    Outcomes outcomes;
    std::promise<Result<SendResult>> first;
    ASSERT_TRUE(p->Enqueue(Message{"T", "dev-0#0", {}}, "dev-0", [&](const Result<SendResult>& r) { first.set_value(r); }));
    auto firstResult = first.get_future().get();
    ASSERT_FALSE(firstResult);
    EXPECT_EQ(firstResult.error().kind, ErrorKind::Timeout) << firstResult.error().message;
    EXPECT_EQ(peer.Connections("broker-a"), 0);  // it expired while connecting
    ASSERT_TRUE(peer.Command("accept broker-a"));
    int made = 0;
    const auto round = [&](int n) {
        for (int k = 0; k < 3; ++k, ++made) {
            const std::string key = "dev-" + std::to_string(k), body = key + "#" + std::to_string(n);
            ASSERT_TRUE(p->Enqueue(Message{"T", body, {}}, key, outcomes.For(body)));
        }
    };
    for (int n = 1; n <= 4; ++n, std::this_thread::sleep_for(300ms)) round(n);
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return outcomes.Size() == static_cast<size_t>(made); }, 20s));
    std::this_thread::sleep_for(4s);  // idle past the silence time-out (the send time-out)
    round(5);
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return outcomes.Size() == static_cast<size_t>(made); }, 20s));
    p->Shutdown();
    EXPECT_EQ(outcomes.Failed(), 0);
    EXPECT_EQ(peer.Connections("broker-a"), 1);
    EXPECT_EQ(logs.log->Count(log::Level::Warn, "connection closed"), 0);
    EXPECT_EQ(peer.CopiesOf().byKey, 0);
    for (const auto& m : peer.Messages()) EXPECT_NE(m["body"], "dev-0#0");
    expectEachKeyInOrder(peer);
}

// Two sends may be in flight, held: key L's first and key a's first. While they wait, L makes
// more than can go and the small keys queue behind theirs, past the byte bound. What is
// dropped is L's own surplus: never a key's next message, never a message of a key that has
// only its next waiting.
TEST(SendQueue, FullQueueDropsTheHeaviestKeysSurplusNeverAKeysNext) {
    ScopedClientLog logs;
    HeldSends held;
    SendQueue q({.maxBytes = 3000, .maxInFlight = 2, .inFlightWhileFailing = 2}, held.Fn());
    ReleaseHeld release{q, held};
    ASSERT_TRUE(q.Start());
    const std::string large(1000, 'x');
    const auto push = [&](const std::string& name, const std::string& key) {
        ASSERT_TRUE(q.Push(Message{"T", name + (key == "L" ? " " + large : ""), {}}, key, nullptr));
    };
    push("L0", "L");
    push("a0", "a");
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return held.Count() == 2; }, 10s));
    for (const auto& [name, key] : std::vector<std::pair<std::string, std::string>>{
             {"L1", "L"}, {"a1", "a"}, {"b0", "b"}, {"L2", "L"}, {"L3", "L"}, {"a2", "a"}, {"b1", "b"}, {"c0", "c"}}) {
        push(name, key);
    }
    EXPECT_EQ(q.Dropped(), 2u);
    // Every send answered in turn, until none is left.
    std::set<std::string> sent;
    for (size_t answered = 0; ranvex::testing::WaitFor([&] { return held.Count() > answered; }, 500ms); ++answered) {
        SendCallback done;
        {
            std::lock_guard lock(held.mu);
            done = std::move(held.started[answered].second);
            for (size_t at = 0, plus = 0; plus != std::string::npos; at = plus + 1) {
                plus = held.started[answered].first.find('+', at);
                sent.insert(held.started[answered].first.substr(at, plus - at));
            }
        }
        done(SendResult{});
    }
    EXPECT_EQ(sent, (std::set<std::string>{"L0", "L1", "a0", "a1", "a2", "b0", "b1", "c0"}));
}

}  // namespace
}  // namespace ranvex::platform::rocketmq
