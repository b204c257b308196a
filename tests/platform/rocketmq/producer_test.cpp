#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <regex>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "peers/rocketmq/peer_process.h"
#include "platform/rocketmq/producer_fixture.h"
#include "support/time_zone.h"
#include "support/wait_for.h"
#include "platform/rocketmq/client_logger.h"
#include "platform/rocketmq/failure_line.h"
#include "platform/rocketmq/producer.h"
#include "platform/rocketmq/remoting_client.h"
#include "platform/rocketmq/send_queue.h"

namespace ranvex::platform::rocketmq {
namespace {

using nlohmann::json;
using ranvex::testing::RocketMqPeer;

TEST(Producer, SendsToMasterWithQuotedOrBareBrokerIds) {
    for (const char* keys : {"unquoted", "quoted"}) {
        SCOPED_TRACE(keys);
        RocketMqPeer peer;
        ASSERT_TRUE(peer.Start(oneBroker("ok", keys)));
        auto p = started(peer.NameServers());
        ASSERT_TRUE(p);
        auto r = p->SendSync(Message{"T", "{}", {}});
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->brokerName, "broker-a");
        EXPECT_EQ(peer.FramesWithCode(10, "broker-a").size(), 1u);
        p->Shutdown();
    }
}

TEST(Producer, SendCarriesExactHeaderFieldsAndPropertyBytes) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(oneBroker()));
    auto p = started(peer.NameServers());
    ASSERT_TRUE(p);
    const std::string body = R"({"p1":"<1&2>","__TIME__":"2024-03-05 14:07:09.042"})";
    auto r = p->SendSync(Message{"T", body, {{"deviceCode", "D-1"}, {"modelCode", "模型"}, {"CCode", ""}}});
    ASSERT_TRUE(r) << r.error().message;

    auto routes = peer.FramesWithCode(105);
    ASSERT_FALSE(routes.empty());
    EXPECT_EQ(routes[0]["extFields"], json({{"topic", "T"}}));
    EXPECT_EQ(routes[0]["language"], "CPP");

    auto sends = peer.FramesWithCode(10, "broker-a");
    ASSERT_EQ(sends.size(), 1u);
    const json& f = sends[0];
    EXPECT_EQ(f["flag"], 0);
    EXPECT_EQ(f["language"], "CPP");
    EXPECT_EQ(f["body"], body);
    json ext = f["extFields"];
    std::string props = ext["properties"];
    std::string born = ext["bornTimestamp"];
    std::string queueId = ext["queueId"];
    EXPECT_TRUE(std::regex_match(born, std::regex("[0-9]{13}"))) << born;
    EXPECT_TRUE(queueId >= "0" && queueId <= "3" && queueId.size() == 1) << queueId;
    ext.erase("properties");
    ext.erase("bornTimestamp");
    ext.erase("queueId");
    EXPECT_EQ(ext, json({{"producerGroup", "Kestrom_Ranvex"},
                         {"topic", "T"},
                         {"defaultTopic", "TBW102"},
                         {"defaultTopicQueueNums", "4"},
                         {"sysFlag", "0"},
                         {"flag", "0"},
                         {"reconsumeTimes", "0"},
                         {"unitMode", "false"},
                         {"batch", "false"}}));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(props, m,
                                 std::regex("deviceCode\x01" "D-1\x02modelCode\x01模型\x02" "CCode\x01\x02"
                                            "UNIQ_KEY\x01([0-9A-F]{32})\x02WAIT\x01true\x02")))
        << json(props).dump();
    EXPECT_EQ(r->msgId, m[1].str());

    // The broker learns of the producer group by heartbeat.
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.FramesWithCode(34, "broker-a").empty(); }));
    auto hb = json::parse(peer.FramesWithCode(34, "broker-a")[0]["body"].get<std::string>());
    EXPECT_EQ(hb["producerDataSet"], json::parse(R"([{"groupName":"Kestrom_Ranvex"}])"));

    p->Shutdown();
    // Unregistering is one-way: the peer may record it after Shutdown returns.
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.FramesWithCode(35, "broker-a").empty(); }));
    auto unreg = peer.FramesWithCode(35, "broker-a");
    ASSERT_EQ(unreg.size(), 1u);
    EXPECT_EQ(unreg[0]["flag"], 2);  // oneway
    EXPECT_EQ(unreg[0]["extFields"]["producerGroup"], "Kestrom_Ranvex");
    EXPECT_EQ(unreg[0]["extFields"]["clientID"], hb["clientID"]);
}

TEST(Producer, ErrorAnswersAreRetriedOnOtherBrokers) {
    struct Case {
        int retries;
        size_t attempts;
    };
    for (const Case c : {Case{0, 1}, Case{2, 3}, Case{-3, 1}}) {
        SCOPED_TRACE(c.retries);
        RocketMqPeer peer;
        ASSERT_TRUE(peer.Start({{"brokers", {{{"name", "broker-a"}, {"mode", "error"}, {"errorCode", 1}},
                                             {{"name", "broker-b"}, {"mode", "error"}, {"errorCode", 14}}}},
                                {"topics", {{"T", {{{"broker", "broker-a"}}, {{"broker", "broker-b"}}}}}}}));
        auto p = NewProducer(ProducerOptions{.nameServers = peer.NameServers(), .groupName = "G",
                                             .retries = c.retries, .routeRefreshPeriod = std::chrono::hours(1)});
        ASSERT_TRUE(p);
        ASSERT_TRUE((*p)->Start());
        auto r = (*p)->SendSync(Message{"T", "x", {}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Refused);
        std::vector<json> sends;
        for (auto& f : peer.Frames()) {
            if (f.value("code", -1) == 10) sends.push_back(f);
        }
        ASSERT_EQ(sends.size(), c.attempts);
        for (size_t i = 1; i < sends.size(); ++i) EXPECT_NE(sends[i]["server"], sends[i - 1]["server"]);
        // A failed send asks the name server for the route again.
        EXPECT_TRUE(peer.WaitFor([&] { return peer.FramesWithCode(105).size() >= 2; }));
        (*p)->Shutdown();
    }
}

// Two brokers answer every message with the same code.
TEST(Producer, AnswersMeaningStoredAreNeverSentAgainAndOnlyPassingFailuresAreRetried) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        const char* mode;
        int code;
        std::optional<SendStatus> stored;  // none: the send fails
        size_t attempts;                   // per message
        int retries = 2;
        std::chrono::milliseconds timeout = 3s;
        std::chrono::milliseconds atLeast = 0ms;  // a message takes this long, at least
    };
    const Case cases[] = {
        {"stored", "stored", 0, SendStatus::SendOk, 1},
        {"flush disk time-out", "stored", 10, SendStatus::FlushDiskTimeout, 1},
        {"slave not available", "stored", 11, SendStatus::SlaveNotAvailable, 1},
        {"flush slave time-out", "stored", 12, SendStatus::FlushSlaveTimeout, 1},
        {"message illegal", "error", 13, std::nullopt, 1},
        {"version not supported", "error", 15, std::nullopt, 1},
        {"system error", "error", 1, std::nullopt, 3},
        {"topic not on the broker", "error", 17, std::nullopt, 3},
        {"no permission", "error", 16, std::nullopt, 3},
        {"busy: pauses of 100 and 200 ms", "error", 2, std::nullopt, 3, 2, 3s, 300ms},
        // The fourth pause, of 800 ms, would end past the deadline: the busy answer ends the send.
        {"busy, near the deadline", "error", 2, std::nullopt, 4, 4, 1200ms, 700ms},
    };
    constexpr size_t kMessages = 3;
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start({{"brokers", {{{"name", "broker-a"}}, {{"name", "broker-b"}}}},
                            {"topics", {{"T", {{{"broker", "broker-a"}}, {{"broker", "broker-b"}}}}}}}));
    for (size_t row = 0; row < std::size(cases); ++row) {
        const Case& c = cases[row];
        SCOPED_TRACE(c.name);
        for (const char* b : {"broker-a", "broker-b"}) {
            ASSERT_TRUE(peer.Command(std::string("mode ") + b + " " + c.mode));
            ASSERT_TRUE(peer.Command(std::string("code ") + b + " " + std::to_string(c.code)));
        }
        const std::string prefix = std::to_string(row) + "#";
        auto p = NewProducer(ProducerOptions{.nameServers = peer.NameServers(), .groupName = "G", .retries = c.retries,
                                             .sendTimeout = c.timeout, .routeRefreshPeriod = std::chrono::hours(1)});
        ASSERT_TRUE(p);
        ASSERT_TRUE((*p)->Start());
        for (size_t i = 0; i < kMessages; ++i) {
            const auto began = std::chrono::steady_clock::now();
            auto r = (*p)->SendSync(Message{"T", prefix + std::to_string(i), {}});
            EXPECT_GE(std::chrono::steady_clock::now() - began, c.atLeast);
            EXPECT_EQ(r.has_value(), c.stored.has_value()) << (r ? "sent" : r.error().message);
            if (r && c.stored) {
                EXPECT_EQ(r->status, *c.stored);
                EXPECT_EQ(r->msgId.size(), 32u);
            } else if (!r && !c.stored) {
                EXPECT_EQ(r.error().kind, ErrorKind::Refused);
                EXPECT_NE(r.error().message.find("code " + std::to_string(c.code)), std::string::npos) << r.error().message;
            }
        }
        std::map<std::string, size_t> perMessage;
        for (auto& f : peer.FramesWithCode(10)) {
            const std::string body = f["body"];
            if (body.rfind(prefix, 0) == 0) perMessage[body] += 1;
        }
        EXPECT_EQ(perMessage.size(), kMessages);
        for (const auto& [body, n] : perMessage) EXPECT_EQ(n, c.attempts) << body;
        (*p)->Shutdown();
    }
}

TEST(Producer, RetriesOnAnotherQueueOfTheOnlyBroker) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(oneBroker("error")));
    auto p = started(peer.NameServers(), 3);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->SendSync(Message{"T", "x", {}}));
    std::set<std::string> queues;
    for (auto& f : peer.FramesWithCode(10)) queues.insert(f["extFields"]["queueId"]);
    EXPECT_EQ(queues.size(), 4u);
    p->Shutdown();
}

TEST(Producer, SilentBrokerTimesOutWhileOtherSendsGoOn) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start({{"brokers", {{{"name", "silent"}, {"mode", "silent"}}, {{"name", "good"}, {"mode", "ok"}}}},
                            {"topics", {{"Slow", {{{"broker", "silent"}}}}, {"Fast", {{{"broker", "good"}}}}}}}));
    // A time-out long enough that the other sends surely finish within it.
    auto p = started(peer.NameServers(), 2, std::chrono::seconds(5));
    ASSERT_TRUE(p);
    auto slow = std::async(std::launch::async, [&] { return p->SendSync(Message{"Slow", "s", {}}); });
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.FramesWithCode(10, "silent").empty(); }));
    for (int i = 0; i < 3; ++i) {
        auto r = p->SendSync(Message{"Fast", "f", {}});
        EXPECT_TRUE(r) << r.error().message;
    }
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    auto r = slow.get();
    ASSERT_FALSE(r);
    // It went out: the broker may have it, and it is not sent again.
    EXPECT_EQ(r.error().kind, ErrorKind::Unanswered);
    EXPECT_NE(r.error().message.find("no answer in time; may be stored"), std::string::npos) << r.error().message;
    EXPECT_EQ(peer.FramesWithCode(10, "silent").size(), 1u);
    p->Shutdown();
}

// The broker's first connection stops writing, inside an answer frame or before one, while
// every new connection is served: the send on it gets no answer (it may be stored, so it is
// not sent again), and one of the next few goes out on a fresh connection. (When an answer to a heartbeat came on the dead connection after the
// send was queued, that send's time-out leaves it open: the next one's closes it.)
TEST(Producer, ConnectionThatStopsAnsweringIsReplaced) {
    for (const char* mode : {"halfframe", "stall"}) {
        SCOPED_TRACE(mode);
        RocketMqPeer peer;
        ASSERT_TRUE(peer.Start(oneBroker(mode)));
        ScopedClientLog logs;
        // A connection that takes every byte and answers nothing is given up after two seconds of sends.
        auto made = NewProducer(ProducerOptions{.nameServers = peer.NameServers(),
                                                .groupName = "G",
                                                .retries = 0,
                                                .sendTimeout = std::chrono::milliseconds(1000),
                                                .noAnswerTimeout = std::chrono::milliseconds(2000)});
        ASSERT_TRUE(made);
        auto p = *made;
        ASSERT_TRUE(p->Start());
        auto first = p->SendSync(Message{"T", "first", {}});
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().kind, ErrorKind::Unanswered);
        int sends = 0;
        Result<SendResult> later = Fail(ErrorKind::Generic, "not sent");
        while (!later && sends < 6) {
            later = p->SendSync(Message{"T", "later", {}});
            sends += 1;
        }
        EXPECT_TRUE(later) << sends << " sends, the last: " << later.error().message;
        EXPECT_GE(logs.log->Count(log::Level::Warn, "connection closed"), 1);
        p->Shutdown();
    }
}

TEST(Producer, ShutdownEndsSendUnderWayAndIsIdempotent) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(oneBroker("silent")));
    auto p = started(peer.NameServers(), 2, std::chrono::seconds(30));
    ASSERT_TRUE(p);
    auto pending = std::async(std::launch::async, [&] { return p->SendSync(Message{"T", "x", {}}); });
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.FramesWithCode(10).empty(); }));
    p->Shutdown();
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Unanswered);  // it had been written
    p->Shutdown();
    auto after = p->SendSync(Message{"T", "x", {}});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().kind, ErrorKind::Closed);
    EXPECT_FALSE(p->Start());
}

TEST(Producer, TriesNameServersInTurn) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(oneBroker()));
    auto p = started({closedPort(), peer.NameServers()[0]});
    ASSERT_TRUE(p);
    auto r = p->SendSync(Message{"T", "x", {}});
    EXPECT_TRUE(r) << r.error().message;
    p->Shutdown();
}

TEST(Producer, UnknownTopicIsSentOnTheDefaultTopicRoute) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start({{"brokers", {{{"name", "broker-a"}}}},
                            {"topics", {{"TBW102", {{{"broker", "broker-a"}, {"writeQueueNums", 8}}}}}}}));
    auto p = started(peer.NameServers(), 0);
    ASSERT_TRUE(p);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(p->SendSync(Message{"NewTopic", "x", {}}));
    for (auto& f : peer.FramesWithCode(10)) {
        EXPECT_EQ(f["extFields"]["topic"], "NewTopic");
        EXPECT_LT(std::stoi(f["extFields"]["queueId"].get<std::string>()), 4);
    }
    p->Shutdown();
}

TEST(Producer, RefreshesRoutesAndHeartbeatsPeriodically) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(oneBroker()));
    auto p = NewProducer(ProducerOptions{.nameServers = peer.NameServers(), .groupName = "G",
                                         .routeRefreshPeriod = std::chrono::milliseconds(100),
                                         .heartbeatPeriod = std::chrono::milliseconds(100)});
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->Start());
    ASSERT_TRUE((*p)->SendSync(Message{"T", "x", {}}));
    EXPECT_TRUE(peer.WaitFor([&] { return peer.FramesWithCode(105).size() >= 3; }));
    EXPECT_TRUE(peer.WaitFor([&] { return peer.FramesWithCode(34, "broker-a").size() >= 3; }));
    for (auto& f : peer.FramesWithCode(105)) EXPECT_EQ(f["extFields"]["topic"], "T");
    (*p)->Shutdown();
}

// A name server answers a route of three brokers with a million write queues each.
TEST(Producer, RouteBeyondTheQueueBoundIsRefusedAndLoggedOnce) {
    RocketMqPeer peer;
    json config = {{"brokers", json::array()}, {"topics", {{"T", json::array()}}}};
    for (const char* b : {"broker-a", "broker-b", "broker-c"}) {
        config["brokers"].push_back({{"name", b}});
        config["topics"]["T"].push_back({{"broker", b}, {"writeQueueNums", 1'000'000}});
    }
    ASSERT_TRUE(peer.Start(config));
    ScopedClientLog logs;
    auto p = started(peer.NameServers());
    ASSERT_TRUE(p);
    for (int i = 0; i < 3; ++i) {
        auto r = p->SendSync(Message{"T", "x", {}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
        EXPECT_NE(r.error().message.find("route refused"), std::string::npos) << r.error().message;
    }
    EXPECT_EQ(logs.log->Count(log::Level::Error, "bad route data"), 1);
    EXPECT_TRUE(peer.FramesWithCode(10).empty());
    p->Shutdown();
}

// Request ids run up to the largest int32, then start again at 1: never 0, which means
// "no answer awaited", and never below.
TEST(RemotingClient, RequestIdsWrapToOneAndEachIsAnswered) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(oneBroker()));
    RemotingClient client(RemotingOptions{.firstOpaque = INT32_MAX - 1});
    for (int i = 0; i < 4; ++i) {
        RemotingCommand req;
        req.code = 105;
        req.extFields = {{"topic", "T"}};
        auto answer = client.Invoke(peer.NameServers()[0], req, Clock::now() + std::chrono::seconds(5));
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->code, kSuccess);
    }
    std::vector<int64_t> ids;
    for (auto& f : peer.FramesWithCode(105)) ids.push_back(f["opaque"]);
    EXPECT_EQ(ids, (std::vector<int64_t>{INT32_MAX - 1, INT32_MAX, 1, 2}));
    client.Close();
}

// The peer decodes the keys as RocketMQ's tools do, in its own process and time zone.
TEST(Producer, MessageIdsDecodeToTheSenderAddressProcessAndSendTime) {
    for (const char* tz : {"RVX-14", "RVY+11"}) {  // UTC+14, UTC-11: the local month starts far from UTC's
        SCOPED_TRACE(tz);
        ranvex::testing::ScopedTimeZone zone(tz);
        RocketMqPeer peer;
        ASSERT_TRUE(peer.Start(oneBroker()));
        std::set<std::string> ids;
        for (int round = 0; round < 2; ++round) {  // two producers of one process
            auto p = started(peer.NameServers());
            ASSERT_TRUE(p);
            for (int i = 0; i < 20; ++i) {
                auto r = p->SendSync(Message{"T", "x", {}});
                ASSERT_TRUE(r) << r.error().message;
                const auto sentAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch()).count();
                auto decoded = json::parse(peer.Ask("msgid " + r->msgId), nullptr, false);
                ASSERT_TRUE(decoded.is_object()) << r->msgId;
                EXPECT_EQ(decoded["ip"], "127.0.0.1");  // the connection's local address
                EXPECT_EQ(decoded["pid"], getpid() & 0xFFFF);
                EXPECT_LT(std::abs(decoded["time"].get<int64_t>() - sentAt), 10'000) << r->msgId;
                EXPECT_TRUE(ids.insert(r->msgId).second) << r->msgId;
            }
            p->Shutdown();
        }
        // The key the broker stored is the one handed back.
        std::set<std::string> stored;
        for (auto& f : peer.FramesWithCode(10)) {
            std::string props = f["extFields"]["properties"];
            auto at = props.find("UNIQ_KEY\x01");
            ASSERT_NE(at, std::string::npos);
            stored.insert(props.substr(at + 9, 32));
        }
        EXPECT_EQ(stored, ids);
    }
}

TEST(Producer, UsableOnlyBetweenStartAndShutdown) {
    auto p = NewProducer(ProducerOptions{.nameServers = {closedPort()}, .groupName = "G"});
    ASSERT_TRUE(p);
    auto before = (*p)->SendSync(Message{"T", "x", {}});
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().kind, ErrorKind::Closed);
    ASSERT_TRUE((*p)->Start());
    EXPECT_FALSE((*p)->Start());
    auto bad = (*p)->SendSync(Message{"T", "x", {{"k", std::string("a\x02" "b")}}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::Invalid);
    auto noRoute = (*p)->SendSync(Message{"T", "x", {}});
    ASSERT_FALSE(noRoute);
    EXPECT_EQ(noRoute.error().kind, ErrorKind::Connect);
    (*p)->Shutdown();
}

TEST(Producer, QueuedSendsKeepTheOrderOfEachKeyWhileSeveralAreInFlight) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(delayedBroker(20)));
    auto made = NewProducer(ProducerOptions{.nameServers = peer.NameServers(), .groupName = "G"});
    ASSERT_TRUE(made);
    auto p = *made;
    ASSERT_TRUE(p->Start());
    constexpr int kKeys = 6, kEach = 15;
    std::mutex mu;
    int ok = 0, failed = 0;  // guarded by mu
    ASSERT_NO_FATAL_FAILURE(enqueueRounds(*p, kKeys, kEach, [&](const Result<SendResult>& r) {
        std::lock_guard lock(mu);
        (r ? ok : failed) += 1;
    }));
    ASSERT_TRUE(peer.WaitFor([&] {
        std::lock_guard lock(mu);
        return ok + failed == kKeys * kEach;
    }, std::chrono::seconds(30)));
    EXPECT_EQ(failed, 0);
    // In the order the broker read them, each key's messages are 0, 1, 2, ...
    const auto byKey = roundsByKey(peer);
    for (const auto& [key, seen] : byKey) {
        std::vector<int> inOrder(seen.size());
        std::iota(inOrder.begin(), inOrder.end(), 0);
        EXPECT_EQ(seen, inOrder) << key;
    }
    EXPECT_EQ(byKey.size(), size_t{kKeys});
    p->Shutdown();
    auto late = p->Enqueue(Message{"T", "x", {}}, "k", nullptr);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::Closed);
    auto fresh = started(peer.NameServers());
    ASSERT_TRUE(fresh);
    for (const auto& m : {Message{"", "x", {}}, Message{"T", "x", {{"k", "a\x01"}}}}) {
        auto refused = fresh->Enqueue(m, "k", nullptr);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::Invalid);
    }
    fresh->Shutdown();
}

// A key's messages that wait while its send is under way go together as one batch, each with
// its own properties and key; refused by one broker, the batch is sent whole to the next, so
// the key's order holds through the failure and the retry.
TEST(Producer, WaitingMessagesOfAKeyGoAsOneBatchKeptInOrderThroughARetry) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start({{"brokers", {{{"name", "broker-a"}, {"mode", "error"}},
                                         {{"name", "broker-b"}, {"mode", "ok"}, {"delayMs", 300}}}},
                            {"topics", {{"T", {{{"broker", "broker-a"}, {"writeQueueNums", 1}},
                                               {{"broker", "broker-b"}, {"writeQueueNums", 1}}}}}}}));
    auto p = started(peer.NameServers(), 2);
    ASSERT_TRUE(p);
    constexpr int kEach = 6;
    std::mutex mu;
    std::vector<std::pair<int, Result<SendResult>>> outcomes;  // guarded by mu
    auto enqueue = [&](int i) {
        auto queued = p->Enqueue(Message{"T", "k#" + std::to_string(i), {{"deviceCode", "k"}, {"n", std::to_string(i)}}}, "k",
                                 [&, i](const Result<SendResult>& r) {
                                     std::lock_guard lock(mu);
                                     outcomes.emplace_back(i, r);
                                 });
        ASSERT_TRUE(queued) << queued.error().message;
    };
    enqueue(0);
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.Messages().empty(); }));
    for (int i = 1; i < kEach; ++i) enqueue(i);
    ASSERT_TRUE(peer.WaitFor([&] {
        std::lock_guard lock(mu);
        return outcomes.size() == kEach;
    }));

    // Stored once each, in order, by the broker that took them.
    const auto stored = peer.Messages("broker-b");
    ASSERT_EQ(stored.size(), size_t{kEach});
    std::set<std::string> keys;
    for (int i = 0; i < kEach; ++i) {
        SCOPED_TRACE(i);
        const json& m = stored[i];
        EXPECT_EQ(m["body"], "k#" + std::to_string(i));
        EXPECT_EQ(m["topic"], "T");
        EXPECT_EQ(m["properties"]["deviceCode"], "k");
        EXPECT_EQ(m["properties"]["n"], std::to_string(i));
        EXPECT_EQ(m["properties"]["WAIT"], "true");
        const std::string key = m["properties"].value("UNIQ_KEY", "");
        EXPECT_TRUE(std::regex_match(key, std::regex("[0-9A-F]{32}"))) << key;
        keys.insert(key);
        EXPECT_EQ(m["batch"], i > 0) << "the first went alone, the rest waited for it";
    }
    EXPECT_EQ(keys.size(), size_t{kEach});
    // The batch was refused by broker-a first, and sent whole to broker-b after.
    int refused = 0;
    for (const auto& m : peer.Messages("broker-a")) refused += m["batch"].get<bool>() ? 1 : 0;
    EXPECT_EQ(refused, kEach - 1);

    // The batch's header: the second send header's short names, batch=true, WAIT as its property.
    auto batches = peer.FramesWithCode(320, "broker-b");
    ASSERT_EQ(batches.size(), 1u);
    json ext = batches[0]["extFields"];
    EXPECT_TRUE(std::regex_match(ext["g"].get<std::string>(), std::regex("[0-9]{13}")));
    EXPECT_EQ(ext["e"], "0");
    ext.erase("g");
    ext.erase("e");
    EXPECT_EQ(ext, json({{"a", "Kestrom_Ranvex"}, {"b", "T"}, {"c", "TBW102"}, {"d", "4"}, {"f", "0"}, {"h", "0"},
                         {"i", "WAIT\x01true\x02"}, {"j", "0"}, {"k", "false"}, {"m", "true"}}));

    // Each message's outcome names its own key and place.
    std::lock_guard lock(mu);
    std::sort(outcomes.begin(), outcomes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (int i = 1; i < kEach; ++i) {
        SCOPED_TRACE(i);
        const auto& r = outcomes[i].second;
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->msgId, stored[i]["properties"]["UNIQ_KEY"]);
        EXPECT_EQ(r->brokerName, "broker-b");
        EXPECT_EQ(r->queueOffset, outcomes[1].second->queueOffset + (i - 1));
        EXPECT_EQ(r->offsetMsgId.find(','), std::string::npos);
    }
    p->Shutdown();
}

// While the one sender is held on its first message, pushes past the bound drop the oldest
// waiting ones after the next to go: counted, one line at once, the rest when the queue closes.
TEST(SendQueue, FullQueueDropsTheOldestAndLogsTheCount) {
    const std::string kFullLine = "send queue full, messages dropped from the largest backlogs";
    struct Case {
        const char* name;
        size_t maxMessages, maxBytes;
        size_t pad;  // body bytes after the name
        int pushes;
        std::vector<std::string> wantSent;  // after the held first one
        int wantDropped;
    };
    const Case cases[] = {
        {"by count", 3, 1u << 20, 0, 10, {"m1", "m8", "m9"}, 6},
        {"by bytes", 100, 2500, 1000, 6, {"m1", "m5"}, 3},  // two such messages fit, not three
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedClientLog logs;
        std::mutex mu;
        std::condition_variable cv;
        bool held = false, release = false;  // guarded by mu
        std::vector<std::string> sent;       // guarded by mu
        SendQueue q({.maxMessages = c.maxMessages, .maxBytes = c.maxBytes},
                    [&](const std::vector<const Message*>& msgs, const SendQueue::BatchCallback& done) {
                        std::unique_lock lock(mu);
                        for (const Message* m : msgs) sent.push_back(m->body.substr(0, m->body.find(' ')));
                        held = true;
                        cv.notify_all();
                        cv.wait(lock, [&] { return release; });
                        lock.unlock();
                        done(std::vector<SendResult>(msgs.size()));
                    });
        ASSERT_TRUE(q.Start());
        const std::string pad(c.pad, ' ');
        ASSERT_TRUE(q.Push(Message{"T", "m0" + pad, {}}, "k", nullptr));
        {
            std::unique_lock lock(mu);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
        }
        for (int i = 1; i < c.pushes; ++i) ASSERT_TRUE(q.Push(Message{"T", "m" + std::to_string(i) + pad, {}}, "k", nullptr));
        EXPECT_EQ(q.Dropped(), static_cast<uint64_t>(c.wantDropped));
        EXPECT_EQ(logs.log->Dropped(kFullLine), std::vector<int>{1});
        {
            std::lock_guard lock(mu);
            release = true;
            cv.notify_all();
        }
        ASSERT_TRUE(ranvex::testing::WaitFor([&] {
            std::lock_guard lock(mu);
            return sent.size() == c.wantSent.size() + 1;
        }, std::chrono::seconds(10)));
        q.Close();
        q.Join();
        std::vector<std::string> want{"m0"};
        want.insert(want.end(), c.wantSent.begin(), c.wantSent.end());
        EXPECT_EQ(sent, want);
        auto lines = logs.log->Dropped(kFullLine);
        EXPECT_EQ(std::accumulate(lines.begin(), lines.end(), 0), c.wantDropped);
        EXPECT_EQ(lines.size(), c.wantDropped > 1 ? 2u : 1u);  // the rest only when closing
        EXPECT_EQ(logs.log->Dropped(kFullLine, "fromSurplus"), lines);  // all after the next, m1
        EXPECT_TRUE(logs.log->Dropped("producer shut down, waiting messages dropped").empty());
    }
}

// Keys a to f queue two messages each before the sender starts; the sends are answered one
// at a time, oldest first. The first wave fills the bound; each answer lets exactly one more
// go, never a key's second message before its first is answered.
TEST(SendQueue, KeysAreSentSideBySideOneAtATimeEachUpToTheBound) {
    struct Case {
        const char* name;
        size_t maxInFlight, maxInFlightBytes, pad;
        size_t wave;
    };
    const Case cases[] = {
        {"by count", 4, 8u << 20, 0, 4},
        {"by bytes", 100, 2500, 1000, 2},  // two such messages fit, not three
        {"one may always go", 100, 10, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldSends held;
        // One message a send, so that each key's second waits for its first.
        SendQueue q({.maxInFlight = c.maxInFlight, .maxInFlightBytes = c.maxInFlightBytes, .maxBatchMessages = 1},
                    held.Fn());
        const std::string keys = "abcdef", pad(c.pad, ' ');
        std::mutex mu;
        std::vector<std::string> answered;  // guarded by mu
        for (int i = 0; i < 2; ++i) {
            for (char k : keys) {
                std::string body = std::string(1, k) + std::to_string(i);
                ASSERT_TRUE(q.Push(Message{"T", body + pad, {}}, std::string(1, k), [&, body](const Result<SendResult>& r) {
                    EXPECT_TRUE(r);
                    std::lock_guard lock(mu);
                    answered.push_back(body);
                }));
            }
        }
        ASSERT_TRUE(q.Start());
        ASSERT_TRUE(ranvex::testing::WaitFor([&] { return held.Count() == c.wave; }, std::chrono::seconds(10)));
        for (size_t i = 0; i < 2 * keys.size(); ++i) {
            SendCallback done;
            {
                std::lock_guard lock(held.mu);
                ASSERT_EQ(held.started.size(), std::min(c.wave + i, 2 * keys.size()));
                // Under way now: started[i, i + wave), no key twice.
                std::set<char> busy;
                for (size_t j = i; j < held.started.size(); ++j) EXPECT_TRUE(busy.insert(held.started[j].first[0]).second);
                done = std::move(held.started[i].second);
            }
            done(SendResult{});
            const size_t want = std::min(c.wave + i + 1, 2 * keys.size());
            ASSERT_TRUE(ranvex::testing::WaitFor([&] {
                std::lock_guard lock(mu);
                return held.Count() == want && answered.size() == i + 1;
            }, std::chrono::seconds(10)));
        }
        std::vector<std::string> order;
        for (auto& [body, _] : held.started) order.push_back(body);
        std::vector<std::string> firsts, seconds;
        for (char k : keys) firsts.push_back(std::string(1, k) + "0"), seconds.push_back(std::string(1, k) + "1");
        EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6), firsts);
        EXPECT_EQ(std::vector<std::string>(order.begin() + 6, order.end()), seconds);
        q.Close();
        q.Join();
        EXPECT_EQ(q.Dropped(), 0u);
    }
}

// Sends that fail halve the bound down to the few that probe a broker that is down; each
// answer raises it by one again.
TEST(SendQueue, FailingSendsShrinkTheBoundAndAnswersGrowItBack) {
    HeldSends held;
    SendQueue q({.maxInFlight = 32, .inFlightWhileFailing = 2}, held.Fn());
    ReleaseHeld release{q, held};
    std::atomic<int> failed{0}, answered{0};
    for (int k = 0; k < 100; ++k) {
        ASSERT_TRUE(q.Push(Message{"T", "k" + std::to_string(k), {}}, "k" + std::to_string(k),
                           [&](const Result<SendResult>& r) { (r ? answered : failed) += 1; }));
    }
    ASSERT_TRUE(q.Start());
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return held.Count() == 32; }, std::chrono::seconds(10)));
    auto answer = [&](size_t i, bool ok) {
        SendCallback done;
        {
            std::lock_guard lock(held.mu);
            done = std::move(held.started[i].second);
        }
        if (ok) {
            done(SendResult{});
        } else {
            done(Fail(ErrorKind::Timeout, "wait response timeout"));
        }
    };
    // All 32 fail: the bound is 2 by the time fewer than 2 are under way, so 2 more go.
    for (size_t i = 0; i < 32; ++i) answer(i, false);
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return failed.load() == 32 && held.Count() == 34; },
                                         std::chrono::seconds(10)));
    // One answered: the bound is 3, with 1 under way, so 2 more go; the next answer makes it 4.
    answer(32, true);
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return answered.load() == 1 && held.Count() == 36; },
                                         std::chrono::seconds(10)));
    answer(33, true);
    ASSERT_TRUE(ranvex::testing::WaitFor([&] { return answered.load() == 2 && held.Count() == 38; },
                                         std::chrono::seconds(10)));
}

// With a silent broker each key's first message stays under way, all of them at once on the
// producer's one connection; the shutdown ends every one of them promptly, as written and not
// answered.
TEST(Producer, SendsOfManyKeysAreUnderWayAtOnceAndShutdownEndsThemAll) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(oneBroker("silent")));
    ScopedClientLog logs;
    auto p = started(peer.NameServers(), 2, std::chrono::seconds(60));
    ASSERT_TRUE(p);
    constexpr int kKeys = 40;
    std::atomic<int> closed{0}, other{0};
    const SendCallback count = [&](const Result<SendResult>& r) {
        (!r && r.error().kind == ErrorKind::Unanswered ? closed : other) += 1;
    };
    enqueueRounds(*p, kKeys, 1, count);
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Messages().size() == kKeys; }));
    // The second of each key waits behind its first.
    enqueueRounds(*p, kKeys, 1, count, 1);
    for (auto& f : peer.Messages()) EXPECT_EQ(f["body"].get<std::string>().substr(f["body"].get<std::string>().find('#')), "#0");
    auto began = std::chrono::steady_clock::now();
    p->Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));  // far below the time-out
    EXPECT_EQ(closed.load(), kKeys);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(logs.log->Dropped("producer shut down, waiting messages dropped"), std::vector<int>{kKeys});
}

// A key's next message waits for the retries of the one before.
TEST(Producer, QueuedSendOfAKeyWaitsForTheRetriesOfTheOneBefore) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(oneBroker("error")));
    auto p = started(peer.NameServers(), 2);
    ASSERT_TRUE(p);
    constexpr int kKeys = 3, kEach = 2;
    std::atomic<int> failed{0};
    const SendCallback count = [&](const Result<SendResult>& r) { failed += r ? 0 : 1; };
    enqueueRounds(*p, kKeys, 1, count);
    // Each key's first is under way, or done, when its second comes.
    ASSERT_TRUE(peer.WaitFor([&] { return roundsByKey(peer).size() == kKeys; }));
    enqueueRounds(*p, kKeys, 1, count, 1);
    ASSERT_TRUE(peer.WaitFor([&] { return failed.load() == kKeys * kEach; }));
    const auto byKey = roundsByKey(peer);
    ASSERT_EQ(byKey.size(), size_t{kKeys});
    for (auto& [key, seen] : byKey) EXPECT_EQ(seen, (std::vector<int>{0, 0, 0, 1, 1, 1})) << key;
    p->Shutdown();
}

TEST(Producer, ShutdownWithAStalledBrokerEndsTheSendAndDropsWhatWaits) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(oneBroker("silent")));
    ScopedClientLog logs;
    auto p = started(peer.NameServers(), 2, std::chrono::seconds(60));
    ASSERT_TRUE(p);
    std::promise<Result<SendResult>> first;
    ASSERT_TRUE(p->Enqueue(Message{"T", "0", {}}, "k", [&](const Result<SendResult>& r) { first.set_value(r); }));
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.FramesWithCode(10).empty(); }));
    std::atomic<int> calls{0};
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(p->Enqueue(Message{"T", std::to_string(i), {}}, "k", [&](const Result<SendResult>&) { calls++; }));
    }
    auto began = std::chrono::steady_clock::now();
    p->Shutdown();
    // Far below the send time-out: nothing waited on the broker.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    auto r = first.get_future().get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Unanswered);
    EXPECT_EQ(calls.load(), 0);
    EXPECT_EQ(logs.log->Dropped("producer shut down, waiting messages dropped"), std::vector<int>{4});
    EXPECT_EQ(peer.FramesWithCode(10).size(), 1u);
}

// At the process's end what waits is sent while the broker takes it, by the deadline; what it
// cannot take is counted in one error line, and the sends cut short after they were written
// end as unanswered. The brokers are not told of the leave.
TEST(Producer, ShutdownAtExitSendsWhatWaitsOrCountsIt) {
    struct Case {
        const char* name;
        const char* mode;
        int delayMs;
        std::chrono::milliseconds budget;
        bool delivered;
    };
    const Case cases[] = {
        {"slow broker", "ok", 500, std::chrono::seconds(20), true},
        {"silent broker", "silent", 0, std::chrono::milliseconds(500), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RocketMqPeer peer;
        ASSERT_TRUE(peer.Start(delayedBroker(c.delayMs, c.mode)));
        ScopedClientLog logs;
        auto p = started(peer.NameServers(), 2, std::chrono::seconds(60));
        ASSERT_TRUE(p);
        constexpr int kKeys = 20, kEach = 10;
        std::atomic<int> ok{0}, unanswered{0}, other{0};
        const SendCallback count = [&](const Result<SendResult>& r) {
            (r ? ok : r.error().kind == ErrorKind::Unanswered ? unanswered : other) += 1;
        };
        // Each key's first message under way, the others waiting behind it.
        enqueueRounds(*p, kKeys, 1, count);
        ASSERT_TRUE(peer.WaitFor([&] { return peer.Messages().size() == kKeys; }));
        enqueueRounds(*p, kKeys, kEach - 1, count, 1);
        const auto began = std::chrono::steady_clock::now();
        p->ShutdownAtExit(began + c.budget);
        EXPECT_LT(std::chrono::steady_clock::now() - began, c.budget + std::chrono::seconds(5));
        EXPECT_EQ(other.load(), 0);
        const auto dropped = logs.log->Dropped("producer shut down, waiting messages dropped");
        if (c.delivered) {
            EXPECT_EQ(ok.load(), kKeys * kEach);
            EXPECT_TRUE(dropped.empty());
            const auto byKey = roundsByKey(peer);
            for (const auto& [key, seen] : byKey) EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << key;
        } else {
            EXPECT_EQ(ok.load(), 0);
            EXPECT_EQ(unanswered.load(), kKeys);  // each key's first send was under way
            EXPECT_EQ(dropped, std::vector<int>{kKeys * (kEach - 1)});
        }
        // Once the connection has ended, every frame it carried is in: no leave was taken.
        ASSERT_TRUE(peer.WaitFor([&] { return peer.Ended("broker-a") > 0; }));
        EXPECT_TRUE(peer.FramesWithCode(kUnregisterClient).empty());
        auto late = p->Enqueue(Message{"T", "x", {}}, "k", nullptr);
        EXPECT_FALSE(late);
    }
}

// The first failure of a spell is written as it comes, the later ones once per interval with
// their count and the last reason; once they stop, a success (after the interval) or Flush
// writes what is counted.
TEST(FailureLine, FirstAsItComesThenOnePerIntervalWithTheCount) {
    struct Step {
        int atMs;
        char what;  // 'f' failure, 's' success, 'F' flush
        std::string reason;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> want;  // each line: its reason, and " x<failed>" for a count line
    };
    const Case cases[] = {
        {"one failure", {{0, 'f', "a"}}, {"a"}},
        {"a spell", {{0, 'f', "a"}, {1, 'f', "b"}, {2, 'f', "c"}, {10000, 'f', "d"}, {10001, 'f', "e"}, {20001, 'f', "f"}},
         {"a", "d x3", "f x2"}},
        {"stopped: a success after the interval writes the count",
         {{0, 'f', "a"}, {1, 'f', "b"}, {5000, 's', ""}, {10000, 's', ""}, {10001, 's', ""}}, {"a", "b x1"}},
        {"flush writes what is counted", {{0, 'f', "a"}, {1, 'f', "b"}, {2, 'F', ""}, {3, 'F', ""}}, {"a", "b x1"}},
        {"after a quiet interval the first is written again", {{0, 'f', "a"}, {20000, 'f', "b"}}, {"a", "b"}},
        {"failures between successes", {{0, 'f', "a"}, {1, 's', ""}, {2, 'f', "b"}, {3, 's', ""}, {4, 'f', "c"}, {10004, 's', ""}},
         {"a", "c x2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = FailureLine::Clock::now();
        FailureLine::Clock::time_point now = t0;
        std::vector<std::string> lines;
        FailureLine line(
            [&](const log::Fields& fields) {
                std::string text;
                for (const auto& [k, v] : fields) text += k == "error" ? v : k == "failed" ? " x" + v : "?";
                lines.push_back(text);
            },
            std::chrono::seconds(10), [&] { return now; });
        for (const auto& step : c.steps) {
            now = t0 + std::chrono::milliseconds(step.atMs);
            if (step.what == 'f') line.Failed({{"error", step.reason}});
            if (step.what == 's') line.Succeeded();
            if (step.what == 'F') line.Flush();
        }
        EXPECT_EQ(lines, c.want);
    }
}

}  // namespace
}  // namespace ranvex::platform::rocketmq
