// What reaches the broker, and how often: hand-overs between producers, a far broker's first
// seconds, attempts without time to be answered, dead and slow connections, large messages
// and properties at the edge of what a broker stores.

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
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
#include "platform/rocketmq/send_request.h"
#include "support/wait_for.h"

namespace ranvex::platform::rocketmq {
namespace {

using namespace std::chrono_literals;

// A save's hand-over: the send under way ends on the old producer with the broker's answer,
// what waited moves at once with the keys it got when first queued, and the key goes on the
// next producer only after that answer: each message stored once, in order. Another key goes
// on at once. Neither producer writes a failure line.
TEST(Delivery, HandOverLetsTheSendUnderWayEndAndMovesOnlyWhatWaits) {
    constexpr int kDelayMs = 1500;
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(delayedBroker(kDelayMs)));
    ScopedClientLog logs;
    Outcomes outcomes;
    auto first = started(peer.NameServers(), 2, 6s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->Enqueue(Message{"T", "k#0", {}}, "k", outcomes.For("k#0")));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Messages().size() == 1; }));
    for (int i = 1; i <= 3; ++i) {
        const std::string body = "k#" + std::to_string(i);
        ASSERT_TRUE(first->Enqueue(Message{"T", body, {}}, "k", outcomes.For(body)));
    }
    auto next = started(peer.NameServers(), 2, 6s);
    ASSERT_TRUE(next);
    first->HandOverTo(next);
    EXPECT_FALSE(first->Enqueue(Message{"T", "late", {}}, "k", nullptr));
    ASSERT_TRUE(next->Enqueue(Message{"T", "j#0", {}}, "j", outcomes.For("j#0")));
    auto finished = std::async(std::launch::async, [&] { first->FinishHandOver(); });
    ASSERT_TRUE(peer.WaitFor([&] { return outcomes.Size() == 5; }, 30s));
    finished.get();
    EXPECT_EQ(outcomes.Failed(), 0);

    const auto stored = peer.Messages();
    ASSERT_EQ(stored.size(), 5u);
    std::vector<std::string> kBodies;
    std::set<std::string> keys;
    double k0At = 0, k1At = 0, j0At = 0;
    for (const auto& m : stored) {
        const std::string body = m["body"];
        keys.insert(m["properties"]["UNIQ_KEY"].get<std::string>());
        if (body == "j#0") j0At = m["at"];
        if (body == "j#0") continue;
        kBodies.push_back(body);
        if (body == "k#0") k0At = m["at"];
        if (body == "k#1") k1At = m["at"];
    }
    EXPECT_EQ(kBodies, (std::vector<std::string>{"k#0", "k#1", "k#2", "k#3"}));
    EXPECT_EQ(keys.size(), 5u);
    // k#1 left the next producer only once the broker had answered k#0.
    EXPECT_GE(k1At - k0At, kDelayMs / 1000.0 - 0.02);
    EXPECT_LT(j0At, k1At);
    EXPECT_EQ(peer.CopiesOf().byKey, 0);
    EXPECT_EQ(peer.CopiesOf().byBody, 0);
    next->Shutdown();
    EXPECT_EQ(logs.log->Count(log::Level::Warn, "heartbeat to broker failed"), 0);
    EXPECT_EQ(logs.log->Count(log::Level::Warn, "send message failed"), 0);
    EXPECT_EQ(logs.log->Count(log::Level::Error, "producer shut down, waiting messages dropped"), 0);
}

// A hand-over hurried by the process's end while key a's send waits on a silent broker and
// key b's send still waits for its topic's route: the wait ends by the deadline. a's send, which
// was written, ends as one the broker may have; b's, which never left, is counted as dropped.
// Both keys are released on the next producer, which sends what they had waiting, with the
// keys the messages got when first queued.
TEST(Delivery, HurriedHandOverEndsByItsDeadlineCountsWhatItCutAndReleasesTheKeys) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start({{"nameServerDelayMs", 1000},
                            {"brokers", {{{"name", "broker-a"}, {"mode", "silent"}}}},
                            {"topics", {{"T", {{{"broker", "broker-a"}}}}, {"U", {{{"broker", "broker-a"}}}}}}}));
    ScopedClientLog logs;
    Outcomes outcomes;
    auto first = started(peer.NameServers(), 2, 30s);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->Enqueue(Message{"T", "a#0", {}}, "a", outcomes.For("a#0")));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Messages().size() == 1; }));
    ASSERT_TRUE(peer.Command("mode broker-a ok"));
    const auto lookupsOf = [&](const std::string& topic) {
        int n = 0;
        for (const auto& f : peer.FramesWithCode(105)) n += f["extFields"].value("topic", "") == topic;
        return n;
    };
    ASSERT_TRUE(first->Enqueue(Message{"U", "b#0", {}}, "b", outcomes.For("b#0")));
    ASSERT_TRUE(peer.WaitFor([&] { return lookupsOf("U") == 1; }));
    const std::string key = "0A0B0C0D0E0F00112233445566778899";
    ASSERT_TRUE(first->Enqueue(Message{"T", "a#1", {}, key}, "a", outcomes.For("a#1")));

    auto next = started(peer.NameServers(), 2, 30s);
    ASSERT_TRUE(next);
    first->HandOverTo(next);
    ASSERT_TRUE(next->Enqueue(Message{"U", "b#1", {}}, "b", outcomes.For("b#1")));
    const auto began = std::chrono::steady_clock::now();
    first->HurryHandOver(began + 200ms);
    first->FinishHandOver();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // far below the send time-out
    EXPECT_EQ(logs.log->Dropped("producer shut down, waiting messages dropped"), std::vector<int>{1});
    ASSERT_TRUE(peer.WaitFor([&] { return outcomes.Size() == 3; }, 20s));
    next->Shutdown();
    {
        std::lock_guard lock(outcomes.mu);
        ASSERT_FALSE(outcomes.byBody.at("a#0"));
        EXPECT_EQ(outcomes.byBody.at("a#0").error().kind, ErrorKind::Unanswered);
        EXPECT_TRUE(outcomes.byBody.at("a#1"));
        EXPECT_TRUE(outcomes.byBody.at("b#1"));
        EXPECT_FALSE(outcomes.byBody.contains("b#0"));
    }
    std::map<std::string, std::string> keys;
    for (const auto& m : peer.Messages()) keys[m["body"]] = m["properties"].value("UNIQ_KEY", "");
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_FALSE(keys.contains("b#0"));
    EXPECT_EQ(keys["a#1"], key);
    // Only the next producer took leave of the broker: once both connections have ended,
    // every frame they carried is in.
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Ended("broker-a") == peer.Connections("broker-a"); }));
    EXPECT_EQ(peer.Ended("broker-a"), 2);
    EXPECT_EQ(peer.FramesWithCode(kUnregisterClient).size(), 1u);
}

// Shut down while a send waits: on a silent broker (with its heartbeat), or on the route
// lookup of two name servers that answer late. What the shutdown ends is no failure to report,
// and no lookup goes on after it.
TEST(Delivery, ShutdownWritesNoFailureLinesOfItsOwn) {
    struct Case {
        const char* name;
        json config;
        int lookupsAtShutdown;  // the send waits once the name servers have this many
    };
    json farNameServers = oneBroker();
    farNameServers["nameServers"] = 2;
    farNameServers["nameServerDelayMs"] = 60000;
    const Case cases[] = {{"silent broker", oneBroker("silent"), 0}, {"route lookup under way", farNameServers, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RocketMqPeer peer;
        ASSERT_TRUE(peer.Start(c.config));
        ScopedClientLog logs;
        auto p = started(peer.NameServers(), 2, 30s);
        ASSERT_TRUE(p);
        ASSERT_TRUE(p->Enqueue(Message{"T", "x", {}}, "k", nullptr));
        if (c.lookupsAtShutdown == 0) {
            ASSERT_TRUE(peer.WaitFor([&] { return !peer.FramesWithCode(34).empty() && !peer.Messages().empty(); }));
        } else {
            ASSERT_TRUE(peer.WaitFor([&] { return peer.FramesWithCode(105).size() == static_cast<size_t>(c.lookupsAtShutdown); }));
        }
        p->Shutdown();
        {
            std::lock_guard lock(logs.log->mu);
            for (const auto& [level, message, fields] : logs.log->lines) EXPECT_NE(level, log::Level::Warn) << message;
        }
        if (c.lookupsAtShutdown > 0) {
            EXPECT_EQ(peer.FramesWithCode(105).size(), static_cast<size_t>(c.lookupsAtShutdown));
        }
    }
}

// A name server and a broker that answer late, and no topic but the default one, from which the
// broker creates a topic at its first message.
json farNewTopic(int nameServerDelayMs, int brokerDelayMs, int queues) {
    return {{"autoCreate", true},
            {"nameServerDelayMs", nameServerDelayMs},
            {"brokers", {{{"name", "broker-a"}, {"delayMs", brokerDelayMs}}}},
            {"topics", {{"TBW102", {{{"broker", "broker-a"}, {"writeQueueNums", queues}}}}}}};
}

// The broker and the name server answer a second after each request, and the topic is new:
// two route lookups (17, then the default topic) take two of the send time-out's three
// seconds, so the first sends time out just before their answers come. The connection that
// carries them is slow, not dead: nothing sent on it is sent again.
TEST(Delivery, FarBrokerWithANewTopicStoresNothingTwice) {
    constexpr int kRuns = 3, kKeys = 30, kRounds = 20;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE(run);
        RocketMqPeer peer;
        ASSERT_TRUE(peer.Start(farNewTopic(1000, 1100, 8)));
        auto p = started(peer.NameServers());
        ASSERT_TRUE(p);
        Outcomes outcomes;
        // Devices join three a round, so that sends with most of their time left go out
        // beside those about to time out.
        int pushed = 0;
        for (int round = 0; round < kRounds; ++round) {
            for (int k = 0; k < std::min(kKeys, 3 * (round + 1)); ++k, ++pushed) {
                const std::string body = "dev-" + std::to_string(k) + "#" + std::to_string(round);
                ASSERT_TRUE(p->Enqueue(Message{"T", body, {}}, "dev-" + std::to_string(k), outcomes.For(body)));
            }
            std::this_thread::sleep_for(150ms);
        }
        ASSERT_TRUE(peer.WaitFor([&] { return outcomes.Size() == static_cast<size_t>(pushed); }, 60s));
        const auto copies = peer.CopiesOf();
        EXPECT_EQ(copies.byKey, 0);
        EXPECT_EQ(copies.byBody, 0);
        // The route had to be created: the topic was unknown first.
        const auto lookups = peer.FramesWithCode(105);
        ASSERT_GE(lookups.size(), 2u);
        EXPECT_EQ(lookups[0]["extFields"]["topic"], "T");
        EXPECT_EQ(lookups[1]["extFields"]["topic"], "TBW102");
        // Each key's messages reached the broker in order.
        for (const auto& [key, seen] : roundsByKey(peer)) {
            for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << key;
        }
        p->Shutdown();
    }
}

// A new topic behind a name server 1.6 s away, and a broker 1 s away: the lookup of the topic
// (answered 17) and of the default topic take 3.2 s, more than the 3 s a send has. One lookup
// is made for all the sends that wait, and its answer is kept though the first sends gave up:
// those fail as never sent, the later ones go as their own time allows.
TEST(Delivery, NewTopicOnAFarNameServerIsLearnedByOneLookup) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(farNewTopic(1600, 1000, 4)));
    auto p = started(peer.NameServers());
    ASSERT_TRUE(p);
    Outcomes outcomes;
    int made = 0;
    const auto round = [&](int n) {
        for (int k = 0; k < 3; ++k, ++made) {
            const std::string key = "dev-" + std::to_string(k), body = key + "#" + std::to_string(n);
            ASSERT_TRUE(p->Enqueue(Message{"T", body, {}}, key, outcomes.For(body)));
        }
    };
    round(0);
    ASSERT_TRUE(peer.WaitFor([&] { return outcomes.Size() == 3; }, 20s));
    {
        std::lock_guard lock(outcomes.mu);
        for (const auto& [body, r] : outcomes.byBody) {
            ASSERT_FALSE(r) << body;
            EXPECT_EQ(r.error().kind, ErrorKind::Timeout) << r.error().message;
        }
    }
    ASSERT_TRUE(peer.WaitFor([&] { return peer.FramesWithCode(105).size() == 2; }, 20s));
    for (int n = 1; n <= 3; ++n) round(n);
    ASSERT_TRUE(peer.WaitFor([&] { return outcomes.Size() == static_cast<size_t>(made); }, 30s));
    EXPECT_EQ(outcomes.Failed(), 3);
    const auto lookups = peer.FramesWithCode(105);
    ASSERT_EQ(lookups.size(), 2u);
    EXPECT_EQ(lookups[0]["extFields"]["topic"], "T");
    EXPECT_EQ(lookups[1]["extFields"]["topic"], "TBW102");
    for (const auto& m : peer.Messages()) EXPECT_EQ(m["body"].get<std::string>().find("#0"), std::string::npos) << m["body"];
    for (const auto& [key, seen] : roundsByKey(peer)) EXPECT_EQ(seen, (std::vector<int>{1, 2, 3})) << key;
    p->Shutdown();
}

// The broker refuses each attempt (code 1) a second after it came: after two of them the
// 2.5 s left half a second, less than the broker takes, and no third attempt is made.
TEST(Delivery, NoAttemptStartsWithLessTimeLeftThanTheBrokerTakes) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(delayedBroker(1000, "error")));
    auto p = started(peer.NameServers(), 5, 2500ms);
    ASSERT_TRUE(p);
    auto r = p->SendSync(Message{"T", "x", {}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    EXPECT_NE(r.error().message.find("answers in about"), std::string::npos) << r.error().message;
    EXPECT_EQ(peer.Messages().size(), 2u);
    p->Shutdown();
}

// Half an answer frame, then nothing: the frame's own time-out closes the connection long
// before the request's deadline or the silence time-out.
TEST(RemotingClient, FrameWhoseRestNeverComesClosesTheConnection) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(oneBroker("halfframe")));
    RemotingClient client(RemotingOptions{.frameTimeout = 300ms, .silenceTimeout = 60s});
    RemotingCommand req;
    req.code = kSendMessage;
    req.extFields = {{"topic", "T"}, {"queueId", "0"}, {"properties", ""}};
    req.body = "x";
    auto r = client.Invoke(peer.Broker("broker-a"), req, Clock::now() + 60s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Unanswered);  // the peer had it
    EXPECT_NE(r.error().message.find("incomplete"), std::string::npos) << r.error().message;
    // The broker serves new connections again.
    auto again = client.Invoke(peer.Broker("broker-a"), req, Clock::now() + 10s);
    EXPECT_TRUE(again) << again.error().message;
}

// Key a's send is held. Key b's message is larger than a batch may be: it goes alone at once,
// not once nothing else is in flight. Key c's second message was pushed to go alone: it is not
// batched with the first nor with the third.
TEST(SendQueue, LargeAndLoneMessagesGoByThemselvesLikeAnyOther) {
    HeldSends held;
    SendQueue q({.maxBatchBytes = 1000}, held.Fn());
    ReleaseHeld release{q, held};
    ASSERT_TRUE(q.Start());
    ASSERT_TRUE(q.Push(Message{"T", "a0", {}}, "a", nullptr));
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return held.Count() == 1; }, 10s));
    ASSERT_TRUE(q.Push(Message{"T", "b0 " + std::string(2000, 'x'), {}}, "b", nullptr));
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return held.Count() == 2; }, 10s));
    ASSERT_TRUE(q.Push(Message{"T", "c0", {}}, "c", nullptr));
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return held.Count() == 3; }, 10s));
    ASSERT_TRUE(q.Push(Message{"T", "c1", {}}, "c", nullptr, true));
    ASSERT_TRUE(q.Push(Message{"T", "c2", {}}, "c", nullptr));
    ASSERT_TRUE(q.Push(Message{"T", "c3", {}}, "c", nullptr));
    auto answer = [&](size_t i) {
        SendCallback done;
        {
            std::lock_guard lock(held.mu);
            done = std::move(held.started[i].second);
        }
        done(SendResult{});
    };
    answer(2);
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return held.Count() == 4; }, 10s));
    answer(3);
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return held.Count() == 5; }, 10s));
    answer(4);
    answer(0);
    answer(1);
    std::vector<std::string> order;
    {
        std::lock_guard lock(held.mu);
        for (auto& [bodies, _] : held.started) order.push_back(bodies);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a0", "b0", "c0", "c1", "c2+c3"}));
}

// Two hand-overs in a row, A to B to C, while A's send of key a is under way: what waited
// moves each time, and key a starts on C only once A's send has ended. Key b on B goes at
// once; B counts as busy until a is released.
TEST(SendQueue, HandedOverKeyWaitsForTheSendUnderWayOnTheQueueBefore) {
    HeldSends heldA, heldB, heldC;
    SendQueue c({}, heldC.Fn());
    SendQueue b({}, heldB.Fn());
    SendQueue a({}, heldA.Fn());
    ReleaseHeld releaseC{c, heldC}, releaseB{b, heldB}, releaseA{a, heldA};
    ASSERT_TRUE(a.Start() && b.Start() && c.Start());
    ASSERT_TRUE(a.Push(Message{"T", "a0", {}}, "a", nullptr));
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return heldA.Count() == 1; }, 10s));
    ASSERT_TRUE(a.Push(Message{"T", "a1", {}}, "a", nullptr));

    auto intoB = a.HandOver([&](const std::string& k) { b.Hold(k); }, [&](const std::string& k) { b.Release(k); });
    EXPECT_FALSE(a.Push(Message{"T", "a2", {}}, "a", nullptr));
    ASSERT_EQ(intoB.size(), 1u);
    for (auto& m : intoB) ASSERT_TRUE(b.Push(std::move(m.msg), m.orderKey, std::move(m.done)));
    ASSERT_TRUE(b.Push(Message{"T", "b0", {}}, "b", nullptr));
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return heldB.Count() == 1; }, 10s));
    SendCallback answerB0;
    {
        std::lock_guard lock(heldB.mu);
        answerB0 = std::move(heldB.started[0].second);
    }
    answerB0(SendResult{});
    EXPECT_FALSE(b.WaitSendsEnded(std::chrono::steady_clock::now() + 50ms));  // a is held

    auto intoC = b.HandOver([&](const std::string& k) { c.Hold(k); }, [&](const std::string& k) { c.Release(k); });
    ASSERT_EQ(intoC.size(), 1u);
    EXPECT_EQ(intoC[0].msg.body, "a1");
    for (auto& m : intoC) ASSERT_TRUE(c.Push(std::move(m.msg), m.orderKey, std::move(m.done)));
    ASSERT_TRUE(c.Push(Message{"T", "a3", {}}, "a", nullptr));
    EXPECT_EQ(heldC.Count(), 0u);

    SendCallback answerA0;
    {
        std::lock_guard lock(heldA.mu);
        answerA0 = std::move(heldA.started[0].second);
    }
    answerA0(SendResult{});
    EXPECT_TRUE(a.WaitSendsEnded(std::chrono::steady_clock::now() + 10s));
    EXPECT_TRUE(b.WaitSendsEnded(std::chrono::steady_clock::now() + 10s));
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return heldC.Count() == 1; }, 10s));
    std::lock_guard lock(heldC.mu);
    EXPECT_EQ(heldC.started[0].first, "a1+a3");
    EXPECT_EQ(heldB.started.size(), 1u);
}

// Messages of one key wait behind the first while the broker takes its time, so they would
// batch. One whose properties come within the broker's room of the limit goes alone and is
// stored where a consumer reads it; one past the limit goes alone and is refused (13); the
// others are sent and stored.
TEST(Delivery, PropertiesAtTheBrokersLimitGoAloneAndOnlyTheTooLongOneFails) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(delayedBroker(300)));
    auto p = started(peer.NameServers(), 0);
    ASSERT_TRUE(p);
    Outcomes outcomes;
    const auto withProperty = [](const std::string& body, size_t size) {
        return Message{"T", body, {{"deviceCode", body}, {"pad", std::string(size, 'p')}}};
    };
    ASSERT_TRUE(p->Enqueue(withProperty("m0", 10), "k", outcomes.For("m0")));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Messages().size() == 1; }));
    const size_t nearLimit = kMaxPropertiesLength - 150, pastLimit = kMaxPropertiesLength + 1000;
    const std::vector<std::pair<std::string, size_t>> rest = {
        {"m1", 10}, {"m2", nearLimit}, {"m3", 10}, {"m4", pastLimit}, {"m5", 10}, {"m6", 10}};
    for (const auto& [body, size] : rest) ASSERT_TRUE(p->Enqueue(withProperty(body, size), "k", outcomes.For(body)));
    ASSERT_TRUE(peer.WaitFor([&] { return outcomes.Size() == 7; }, 30s));
    std::lock_guard lock(outcomes.mu);
    for (const auto& [body, r] : outcomes.byBody) {
        SCOPED_TRACE(body);
        if (body == "m4") {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().message.find("code 13"), std::string::npos) << r.error().message;
        } else {
            EXPECT_TRUE(r) << r.error().message;
        }
    }
    std::vector<std::string> stored;
    for (const auto& m : peer.Messages()) {
        EXPECT_TRUE(m["dispatchable"].get<bool>()) << m["body"];
        stored.push_back(m["body"]);
    }
    EXPECT_EQ(stored, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m5", "m6"}));
    for (const auto& m : peer.Messages()) {
        if (m["body"] == "m2") {
            EXPECT_FALSE(m["batch"].get<bool>());
        }
        if (m["body"] == "m5") {
            EXPECT_TRUE(m["batch"].get<bool>());
        }
    }
    p->Shutdown();
}

}  // namespace
}  // namespace ranvex::platform::rocketmq
