// Saves that replace the producer while messages wait or are under way, and the process's end:
// what the broker stores is reported stored, each device's order holds, and what no producer
// takes over is counted.
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "global/mq.h"
#include "initialize/system_config.h"
#include "initialize/system_config/system_config_fixture.h"
#include "peers/rocketmq/peer_process.h"
#include "platform/rocketmq/failure_line.h"

namespace ranvex::initialize {
namespace {

using namespace fixture;
using ranvex::testing::RocketMqPeer;
using ranvex::testing::ScopedLogCapture;

// A save of the same settings while a send waits for a broker that answers after 2.5 s: the
// save does not wait for it, another device goes on at once on the new producer, and the device
// of that send sends its next only once the answer has come.
TEST_F(SystemConfigTest, SaveWithTheSameTopicWaitsForNoSend) {
    constexpr int kDelayMs = 2500;
    SetProducerFactory([](rmq::ProducerOptions o) {
        o.sendTimeout = std::chrono::seconds(6);
        return rmq::NewProducer(std::move(o));
    });
    RocketMqPeer peer;
    json config = peerConfig();
    config["brokers"][0]["delayMs"] = kDelayMs;
    ASSERT_TRUE(peer.Start(config));
    std::atomic<bool> firstEnded{false};
    AtScopeEnd removeProducer([] { removeProducers(); });  // no callback outlives this one
    const auto rec = record(peer.NameServerList());
    ASSERT_TRUE(LoadSysConfig(rec));
    auto first = global::SendDeviceData("D1", "", "D1#0", [&](const Result<rmq::SendResult>& r) {
        EXPECT_TRUE(r) << r.error().message;
        firstEnded = true;
    });
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Messages().size() == 1; }));
    auto next = global::SendDeviceData("D1", "", "D1#1", nullptr);
    ASSERT_TRUE(next && *next);

    ASSERT_TRUE(LoadSysConfig(rec));
    EXPECT_FALSE(firstEnded.load());
    auto other = global::SendDeviceData("D2", "", "D2#0", nullptr);
    ASSERT_TRUE(other && *other);
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Messages().size() == 3; }, std::chrono::seconds(20)));
    std::map<std::string, double> at;
    for (const auto& m : peer.Messages()) at[m["body"].get<std::string>()] = m["at"].get<double>();
    EXPECT_GE(at["D1#1"] - at["D1#0"], kDelayMs / 1000.0 - 0.02);  // after the answer
    EXPECT_LT(at["D2#0"], at["D1#1"]);
}

TEST_F(SystemConfigTest, NewProducerWhileTheOldOneIsStalled) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(peerConfig("silent")));
    ScopedLogCapture logs;
    std::atomic<int> calls{0};
    std::promise<Result<rmq::SendResult>> fresh;
    AtScopeEnd removeProducer([] { removeProducers(); });  // no callback outlives these
    auto rec = record(peer.NameServerList());
    ASSERT_TRUE(LoadSysConfig(rec));
    auto count = [&](const Result<rmq::SendResult>&) { calls++; };
    auto first = global::SendDeviceData("D1", "", R"({"n":"0"})", count);
    ASSERT_TRUE(first && *first);
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.FramesWithCode(10).empty(); }));
    for (int i = 1; i <= 4; ++i) {
        auto queued = global::SendDeviceData("D1", "", "{\"n\":\"" + std::to_string(i) + "\"}", count);
        ASSERT_TRUE(queued && *queued);
    }
    ASSERT_TRUE(peer.Command("mode broker-a ok"));

    // A save to another topic does not wait out the stalled send (3 s) behind the waiting
    // messages, which were addressed to the topic left.
    auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(LoadSysConfig(record(peer.NameServerList(), "C1", "T2")));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
    // Each of the five was either sent or failed (one call: the stalled one by its time-out),
    // or dropped (counted, logged).
    const int dropped = logs.cap->SumOf("producer shut down, waiting messages dropped", "dropped");
    EXPECT_EQ(dropped, 4) << logs.cap->All();
    EXPECT_TRUE(peer.WaitFor([&] { return calls.load() == 1; }, std::chrono::seconds(10)));

    auto queued = global::SendDeviceData("D1", "", R"({"n":"new"})",
                                         [&](const Result<rmq::SendResult>& r) { fresh.set_value(r); });
    ASSERT_TRUE(queued && *queued);
    auto r = fresh.get_future().get();
    EXPECT_TRUE(r) << r.error().message;
}

// Three devices queue four messages each while the broker takes 1.5 s to answer, so the first
// of each is under way; then the configuration is saved.
TEST_F(SystemConfigTest, SaveHandsWhatWaitsToTheNewProducerForTheSameTopic) {
    SetProducerFactory([](rmq::ProducerOptions o) {
        o.sendTimeout = std::chrono::seconds(5);
        return rmq::NewProducer(std::move(o));
    });
    enum class Servers { Same, Other, None, Invalid };
    struct Case {
        const char* name;
        Servers servers;
        const char* topic;
        bool handedOver;
        int wantOk, wantClosed, wantDropped;  // sends cut short, messages dropped
    };
    const Case cases[] = {
        // The sends under way end on the old producer with their answers; what waited moves.
        {"same settings", Servers::Same, "T", true, 12, 0, 0},
        {"other name servers", Servers::Other, "T", true, 12, 0, 0},
        // A topic left, or no queue: what waited is dropped; the sends under way end with
        // their answers, as for the same topic.
        {"other topic", Servers::Same, "T2", false, 3, 0, 9},
        {"queue turned off", Servers::None, "T", false, 3, 0, 9},
        {"new producer not made", Servers::Invalid, "T", false, 3, 0, 9},
    };
    constexpr int kDevices = 3, kEach = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RocketMqPeer slow, healthy;
        json slowConfig = peerConfig();
        slowConfig["brokers"][0]["delayMs"] = 1500;
        ASSERT_TRUE(slow.Start(slowConfig));
        ASSERT_TRUE(healthy.Start(peerConfig()));
        std::mutex mu;
        int ok = 0, closed = 0, other = 0;  // guarded by mu
        auto errors = std::make_shared<ErrorLog>();
        {
            // Also on an early return: the process's log back, and no callback outliving the counters.
            // The old producer's last sends end first, and the error log takes their lines.
            AtScopeEnd restore([previousCore = core::AppLogger().Core()] {
                removeProducers();
                core::AppLogger().SetCore(previousCore);
            });
            ASSERT_TRUE(LoadSysConfig(record(slow.NameServerList(), "C1", "T")));
            auto count = [&](const Result<rmq::SendResult>& r) {
                std::lock_guard lock(mu);
                (r ? ok : r.error().kind == ErrorKind::Closed ? closed : other) += 1;
            };
            for (int i = 0; i < kEach; ++i) {
                for (int d = 0; d < kDevices; ++d) {
                    const std::string device = "D" + std::to_string(d);
                    const std::string body = "{\"n\":\"" + device + "#" + std::to_string(i) + "\"}";
                    auto queued = global::SendDeviceData(device, "", body, count);
                    ASSERT_TRUE(queued && *queued);
                }
                // The first of each device is under way before the others wait behind it.
                if (i == 0) {
                    ASSERT_TRUE(slow.WaitFor([&] { return slow.Messages().size() == kDevices; }));
                }
            }

            RocketMqPeer* target = &slow;
            std::string servers = slow.NameServerList();
            if (c.servers == Servers::Other) target = &healthy, servers = healthy.NameServerList();
            if (c.servers == Servers::None) servers.clear();
            if (c.servers == Servers::Invalid) servers = "not-an-address";
            core::AppLogger().SetCore(errors);
            auto saved = LoadSysConfig(record(servers, "C2", c.topic));
            EXPECT_EQ(saved.has_value(), c.servers != Servers::Invalid);

            if (c.handedOver) {
                EXPECT_TRUE(target->WaitFor([&] {
                    std::lock_guard lock(mu);
                    return ok == kDevices * kEach;
                }, std::chrono::seconds(20)));
                // Every message reached a broker once, each device's in order: those under way
                // at the save on the old producer's broker, the rest on the new one's.
                std::vector<json> all = slow.Messages();
                if (target != &slow) {
                    EXPECT_EQ(all.size(), size_t{kDevices});
                    for (auto& m : target->Messages()) all.push_back(m);
                }
                ASSERT_EQ(all.size(), size_t{kDevices * kEach});
                EXPECT_EQ(slow.CopiesOf(all).byKey, 0);
                EXPECT_EQ(slow.CopiesOf(all).byBody, 0);
                std::map<std::string, int> next;
                for (const auto& m : all) {
                    std::string n = json::parse(m["body"].get<std::string>())["n"];
                    auto hash = n.find('#');
                    EXPECT_EQ(std::stoi(n.substr(hash + 1)), next[n.substr(0, hash)]++) << n;
                    EXPECT_EQ(m["topic"], "T");
                }
            }
        }
        std::lock_guard lock(mu);
        EXPECT_EQ(ok, c.wantOk);
        EXPECT_EQ(closed, c.wantClosed);
        EXPECT_EQ(other, 0);
        EXPECT_EQ(errors->Dropped(), c.wantDropped) << errors->All();
        EXPECT_EQ(ok + closed + errors->Dropped(), kDevices * kEach);
    }
}

// Saves of the same settings while devices push to a broker that answers after 200 ms: every
// push is queued, also while the new producer is being made, and reaches the broker once,
// each device's in order, with the key it got when first queued; none is dropped.
TEST_F(SystemConfigTest, PushesDuringSavesAreKeptForTheNewProducer) {
    RocketMqPeer peer;
    json config = peerConfig();
    config["brokers"][0]["delayMs"] = 200;
    ASSERT_TRUE(peer.Start(config));
    const auto rec = record(peer.NameServerList());
    ASSERT_TRUE(LoadSysConfig(rec));
    constexpr int kDevices = 20, kSaves = 20;
    std::atomic<int> skipped{0}, refused{0}, ok{0}, failed{0};
    std::vector<int> pushed(kDevices, 0);  // each written by its pusher only, read after the joins
    auto errors = std::make_shared<ErrorLog>();
    AtScopeEnd restore([previousCore = core::AppLogger().Core()] {
        core::AppLogger().SetCore(previousCore);
        removeProducers();  // no callback outlives the counters
    });
    core::AppLogger().SetCore(errors);
    std::atomic<bool> stop{false};
    std::vector<std::thread> pushers;
    for (int d = 0; d < kDevices; ++d) {
        pushers.emplace_back([&, d] {
            const std::string device = "D" + std::to_string(d);
            while (!stop.load()) {
                auto r = global::SendDeviceData(device, "", "{\"n\":\"" + device + "#" + std::to_string(pushed[d]) + "\"}",
                                                [&](const Result<rmq::SendResult>& sent) { (sent ? ok : failed) += 1; });
                if (!r) {
                    refused += 1;
                } else if (!*r) {
                    skipped += 1;
                } else {
                    pushed[d] += 1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    for (int i = 0; i < kSaves; ++i) {
        EXPECT_TRUE(LoadSysConfig(rec));
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    stop.store(true);
    for (auto& t : pushers) t.join();
    int total = 0;
    for (int n : pushed) total += n;
    EXPECT_EQ(skipped.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    ASSERT_TRUE(peer.WaitFor([&] { return ok.load() + failed.load() == total; }, std::chrono::seconds(60)))
        << ok.load() << " + " << failed.load() << " of " << total << "\n" << errors->All();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(errors->Dropped(), 0) << errors->All();
    // At the broker, each device's messages came once each, in the order pushed.
    EXPECT_EQ(peer.CopiesOf().byKey, 0);
    EXPECT_EQ(peer.CopiesOf().byBody, 0);
    std::map<std::string, int> next;
    for (const auto& m : peer.Messages()) {
        std::string n = json::parse(m["body"].get<std::string>())["n"];
        const auto hash = n.find('#');
        EXPECT_EQ(std::stoi(n.substr(hash + 1)), next[n.substr(0, hash)]++) << n;
    }
    for (int d = 0; d < kDevices; ++d) EXPECT_EQ(next["D" + std::to_string(d)], pushed[d]) << d;
}

// Once the process's end has drained the queue, a save still in its handler applies the codes
// and starts no producer, which nothing would shut down; pushes from then on are refused, so
// that their sender counts them.
TEST_F(SystemConfigTest, SaveAfterTheExitDrainStartsNoProducer) {
    useFakes();
    ASSERT_TRUE(LoadSysConfig(record("127.0.0.1:9876")));
    ASSERT_EQ(fakes().size(), 1u);
    ScopedLogCapture logs;
    ShutdownMqProducerAtExit(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    EXPECT_EQ(fakes()[0]->shutdowns.load(), 1);
    EXPECT_EQ(global::MqProducer(), nullptr);
    auto refused = global::SendDeviceData("D1", "", "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Closed);

    EXPECT_TRUE(LoadSysConfig(record("127.0.0.1:9876", "C9", "T9")));
    EXPECT_EQ(fakes().size(), 1u);
    EXPECT_EQ(global::MqProducer(), nullptr);
    EXPECT_EQ(global::CollectorCode(), "C9");
    EXPECT_EQ(global::ActiveDataTopic(), "T9");
    EXPECT_TRUE(logs.cap->Has("system configuration applied without a message-queue producer: the collector is stopping"))
        << logs.cap->All();
    refused = global::SendDeviceData("D1", "", "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Closed);
    // Turned off at the end: pushes skip the queue as they always do without name servers.
    EXPECT_TRUE(LoadSysConfig(record("", "C9", "T9")));
    auto skipped = global::SendDeviceData("D1", "", "{}");
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(*skipped);
}

// A save turned the queue off while failures were being counted: the process's end writes
// their count, with no producer left to do it.
TEST_F(SystemConfigTest, ExitWritesTheLastFailureCountsWithoutAProducer) {
    useFakes();
    ASSERT_TRUE(LoadSysConfig(record("127.0.0.1:9876")));
    std::vector<std::string> lines;
    rmq::FailureLine pushes([&](const platform::log::Fields& fields) {
        std::string text;
        for (const auto& [k, v] : fields) text += k + "=" + v + " ";
        lines.push_back(text);
    });
    pushes.Failed({{"error", "a"}});
    pushes.Failed({{"error", "b"}});
    EXPECT_TRUE(LoadSysConfig(SystemConfig{}));
    ASSERT_EQ(lines, std::vector<std::string>{"error=a "});
    ShutdownMqProducerAtExit(std::chrono::steady_clock::now());
    EXPECT_EQ(lines, (std::vector<std::string>{"error=a ", "error=b failed=1 "}));
}


// A push that comes while a save makes the new producer waits for it, checked as the producer
// checks a message: one it would refuse (a device code with a control character) is refused at
// once with its reason, not taken and dropped later without a word; the other reaches the
// broker on the new producer.
TEST_F(SystemConfigTest, PushDuringAHandOverIsCheckedAsAnyPush) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(peerConfig()));
    Result<bool> bad = false, good = false;
    std::promise<Result<rmq::SendResult>> sent;
    AtScopeEnd removeProducer([] { removeProducers(); });  // no callback outlives these
    const auto rec = record(peer.NameServerList());
    ASSERT_TRUE(LoadSysConfig(rec));
    SetProducerFactory([&](rmq::ProducerOptions o) {
        // The old producer is out, the new one not made yet.
        bad = global::SendDeviceData("D\x01" "1", "", R"({"n":"0"})");
        good = global::SendDeviceData("D2", "", R"({"n":"1"})", [&](const Result<rmq::SendResult>& r) { sent.set_value(r); });
        return rmq::NewProducer(std::move(o));
    });
    ASSERT_TRUE(LoadSysConfig(rec));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::Invalid);
    EXPECT_NE(bad.error().message.find("deviceCode"), std::string::npos) << bad.error().message;
    ASSERT_TRUE(good && *good);
    auto r = sent.get_future().get();
    EXPECT_TRUE(r) << r.error().message;
    std::vector<std::string> bodies;
    for (const auto& m : peer.Messages()) bodies.push_back(m["body"]);
    EXPECT_EQ(bodies, std::vector<std::string>{R"({"n":"1"})"});
}

// A save hands over while a send waits on a silent broker (3 s time-out); the process's end,
// with a second to go, does not wait that send out: the old producer ends by the deadline, and
// the send it cut short, which was written, is reported as one the broker may have before the
// exit returns.
TEST_F(SystemConfigTest, ExitEndsRetiringProducersByItsDeadline) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(peerConfig("silent")));
    std::mutex mu;
    std::vector<Result<rmq::SendResult>> outcomes;  // guarded by mu
    AtScopeEnd removeProducer([] { removeProducers(); });  // no callback outlives these
    const auto rec = record(peer.NameServerList());
    ASSERT_TRUE(LoadSysConfig(rec));
    auto queued = global::SendDeviceData("D1", "", "{}", [&](const Result<rmq::SendResult>& r) {
        std::lock_guard lock(mu);
        outcomes.push_back(r);
    });
    ASSERT_TRUE(queued && *queued);
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.FramesWithCode(10).empty(); }));
    ASSERT_TRUE(LoadSysConfig(rec));  // the old producer retires with the send under way
    const auto began = std::chrono::steady_clock::now();
    ShutdownMqProducerAtExit(began + std::chrono::seconds(1));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1800));
    std::lock_guard lock(mu);
    ASSERT_EQ(outcomes.size(), 1u);
    ASSERT_FALSE(outcomes[0]);
    EXPECT_EQ(outcomes[0].error().kind, ErrorKind::Unanswered) << outcomes[0].error().message;
}

}  // namespace
}  // namespace ranvex::initialize
