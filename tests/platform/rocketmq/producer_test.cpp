#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "peers/rocketmq/peer_process.h"
#include "platform/rocketmq/producer.h"

namespace ranvex::platform::rocketmq {
namespace {

using nlohmann::json;
using ranvex::testing::RocketMqPeer;

json oneBroker(const std::string& mode = "ok", const std::string& keys = "unquoted") {
    return {{"keys", keys},
            {"brokers", {{{"name", "broker-a"}, {"mode", mode}}}},
            {"topics", {{"T", {{{"broker", "broker-a"}, {"writeQueueNums", 4}}}}}}};
}

std::shared_ptr<Producer> started(std::vector<std::string> nameServers, int retries = 2,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    auto p = NewProducer(ProducerOptions{.nameServers = std::move(nameServers),
                                         .groupName = "Kestrom_Ranvex",
                                         .retries = retries,
                                         .sendTimeout = timeout});
    EXPECT_TRUE(p) << p.error().message;
    if (!p) return nullptr;
    auto s = (*p)->Start();
    EXPECT_TRUE(s) << s.error().message;
    return *p;
}

// A loopback port with nobody listening.
std::string closedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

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
        EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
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
    EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
    p->Shutdown();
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
    EXPECT_EQ(r.error().kind, ErrorKind::Closed);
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

}  // namespace
}  // namespace ranvex::platform::rocketmq
