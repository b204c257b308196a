#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/rocketmq/producer.h"
#include "platform/rocketmq/remoting_client.h"
#include "platform/rocketmq/remoting_command.h"
#include "platform/rocketmq/route.h"

namespace ranvex::platform::rocketmq {
namespace {

uint32_t be32(const std::string& s, size_t at) {
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}

TEST(RemotingFrame, EncodesLengthsTypeAndJsonHeader) {
    RemotingCommand cmd;
    cmd.code = kGetRouteInfoByTopic;
    cmd.opaque = 7;
    cmd.extFields = {{"topic", "T"}, {"properties", std::string("a\x01" "b\x02")}};
    cmd.body = "xyz";
    std::string f = EncodeFrame(cmd);
    ASSERT_GE(f.size(), 8u);
    EXPECT_EQ(be32(f, 0), f.size() - 4);
    uint32_t word = be32(f, 4);
    EXPECT_EQ(word >> 24, 0u);  // JSON
    uint32_t headerLen = word & 0xFFFFFF;
    ASSERT_EQ(8 + headerLen + 3, f.size());
    auto h = nlohmann::json::parse(f.substr(8, headerLen));
    EXPECT_EQ(h["code"], 105);
    EXPECT_EQ(h["language"], "CPP");
    EXPECT_EQ(h["opaque"], 7);
    EXPECT_EQ(h["flag"], 0);
    EXPECT_EQ(h["extFields"]["properties"], std::string("a\x01" "b\x02"));
    EXPECT_EQ(f.substr(8 + headerLen), "xyz");

    auto back = DecodeFrame(std::span<const char>(f.data() + 4, f.size() - 4));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->extFields, cmd.extFields);
    EXPECT_EQ(back->body, "xyz");
}

TEST(RemotingFrame, DecodesCompactHeaderAndRejectsMalformed) {
    // code 0, language 0, version 1, opaque 9, flag 1, remark "ok", ext {"k":"v"}
    std::string h = std::string("\x00\x00\x00\x00\x01\x00\x00\x00\x09\x00\x00\x00\x01", 13) +
                    std::string("\x00\x00\x00\x02ok", 6) + std::string("\x00\x00\x00\x08", 4) +
                    std::string("\x00\x01k\x00\x00\x00\x01v", 9);
    std::string frame = std::string("\x01\x00\x00", 3) + static_cast<char>(h.size()) + h + "B";
    auto cmd = DecodeFrame(frame);
    ASSERT_TRUE(cmd) << cmd.error().message;
    EXPECT_EQ(cmd->opaque, 9);
    EXPECT_TRUE(cmd->IsResponse());
    EXPECT_EQ(cmd->remark, "ok");
    EXPECT_EQ(cmd->extFields.at("k"), "v");
    EXPECT_EQ(cmd->body, "B");

    const std::string bad[] = {
        std::string("\x00\x00", 2),                              // shorter than the header length
        std::string("\x00\x00\x00\x10{}", 6),                    // header length beyond the frame
        std::string("\x00\x00\x00\x03{x}", 7),                   // header not JSON
        std::string("\x05\x00\x00\x02{}", 6),                    // unknown serialisation type
        std::string("\x01\x00\x00\x05\x00\x00\x00\x00\x01", 9),  // compact header cut short
    };
    for (const auto& b : bad) {
        auto r = DecodeFrame(b);
        EXPECT_FALSE(r) << "accepted " << nlohmann::json(nlohmann::json::binary_t(std::vector<uint8_t>(b.begin(), b.end())));
        if (!r) {
            EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
        }
    }
}

// A value of extFields is kept as its JSON text; one nested past any real header is refused
// before that text is written.
TEST(RemotingFrame, DeeplyNestedHeaderIsRefused) {
    auto frame = [](const std::string& header) {
        std::string f = std::string(1, '\0');
        for (int shift : {16, 8, 0}) f += static_cast<char>((header.size() >> shift) & 0xFF);
        return f + header;
    };
    auto ok = DecodeFrame(frame(R"({"code":0,"extFields":{"k":{"a":[1,{"b":null}]}}})"));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->extFields.at("k"), R"({"a":[1,{"b":null}]})");
    const std::string deep = R"({"code":0,"extFields":{"k":)" + std::string(200'000, '[') + std::string(200'000, ']') + "}}";
    auto r = DecodeFrame(frame(deep));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
}

TEST(TopicRoute, ParsesBareAndQuotedBrokerIds) {
    struct Case {
        const char* name;
        const char* text;
        std::map<int64_t, std::string> addrs;
    };
    const Case cases[] = {
        {"bare keys", R"({"brokerDatas":[{"brokerAddrs":{0:"10.0.0.1:10911",1:"10.0.0.2:10911"},"brokerName":"b"}]})",
         {{0, "10.0.0.1:10911"}, {1, "10.0.0.2:10911"}}},
        {"quoted keys", R"({"brokerDatas":[{"brokerAddrs":{"0":"10.0.0.1:10911"},"brokerName":"b"}]})",
         {{0, "10.0.0.1:10911"}}},
        {"spaces around bare key", "{\"brokerDatas\":[{\"brokerAddrs\":{ 0 : \"a:1\",\n 12 :\"c:3\"},\"brokerName\":\"b\"}]}",
         {{0, "a:1"}, {12, "c:3"}}},
        {"negative bare key", R"({"brokerDatas":[{"brokerAddrs":{-1:"x:1"},"brokerName":"b"}]})", {{-1, "x:1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ParseTopicRouteData(c.text);
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_EQ(r->brokerDatas.size(), 1u);
        EXPECT_EQ(r->brokerDatas[0].brokerName, "b");
        EXPECT_EQ(r->brokerDatas[0].brokerAddrs, c.addrs);
    }
}

TEST(TopicRoute, QuotingLeavesStringsAndArraysAlone) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {R"({"s":"{0:1,2:3}","a":[1,2,{3:4}]})", R"({"s":"{0:1,2:3}","a":[1,2,{"3":4}]})"},
        {R"({"e":"quote \" {5:6}"})", R"({"e":"quote \" {5:6}"})"},
        {R"({"n":10,"m":[-1, 2]})", R"({"n":10,"m":[-1, 2]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(QuoteIntegerKeys(c.in), c.want) << c.in;
    EXPECT_FALSE(ParseTopicRouteData("{0:"));
    EXPECT_FALSE(ParseTopicRouteData("[]"));
}

TEST(TopicRoute, PublishesWritableQueuesOfBrokersWithMaster) {
    auto route = ParseTopicRouteData(R"({
        "brokerDatas":[{"brokerAddrs":{0:"a:1"},"brokerName":"a"},
                       {"brokerAddrs":{1:"b-slave:1"},"brokerName":"b"},
                       {"brokerAddrs":{0:"c:1"},"brokerName":"c"}],
        "queueDatas":[{"brokerName":"c","perm":4,"writeQueueNums":4},
                      {"brokerName":"a","perm":6,"writeQueueNums":3},
                      {"brokerName":"b","perm":6,"writeQueueNums":4}]})");
    ASSERT_TRUE(route);
    auto info = BuildPublishInfo("T", *route);
    ASSERT_EQ(info.queues.size(), 3u);  // c is read-only, b has no master
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(info.queues[i].brokerName, "a");
        EXPECT_EQ(info.queues[i].queueId, i);
        EXPECT_EQ(info.queues[i].topic, "T");
    }
    EXPECT_EQ(info.masters.at("a"), "a:1");
    EXPECT_EQ(BuildPublishInfo("T", *route, 2).queues.size(), 2u);
}

TEST(NewProducer, RejectsNameServersThatAreNotHostPort) {
    struct Case {
        const char* name;
        std::vector<std::string> servers;
        bool ok;
    };
    const Case cases[] = {
        {"one", {"127.0.0.1:9876"}, true},
        {"two", {"127.0.0.1:9876", "mq.example:9877"}, true},
        {"bracketed v6", {"[::1]:9876"}, true},
        {"empty list", {}, false},
        {"empty entry after a comma", {"127.0.0.1:9876", ""}, false},
        {"no port", {"127.0.0.1"}, false},
        {"empty port", {"127.0.0.1:"}, false},
        {"empty host", {":9876"}, false},
        {"port zero", {"h:0"}, false},
        {"port too large", {"h:65536"}, false},
        {"port not a number", {"h:98x6"}, false},
        {"leading blank", {" 127.0.0.1:9876"}, false},
        {"scheme", {"http://h:9876"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = NewProducer(ProducerOptions{.nameServers = c.servers, .groupName = "G"});
        EXPECT_EQ(p.has_value(), c.ok);
        if (!p) {
            EXPECT_EQ(p.error().kind, ErrorKind::Invalid);
        }
        if (p) (*p)->Shutdown();
    }
}

}  // namespace
}  // namespace ranvex::platform::rocketmq
