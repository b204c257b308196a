/*
 * Drives LoadSysConfig, which turns a configuration record into process-wide state: the collector
 * code, the data topic and the running producer that SendDeviceData pushes through. Tests that
 * need the wire run the real client against a RocketMqPeer, while tests that need to see how
 * producers are made, started and shut down install fakes through SetProducerFactory. A new record
 * replaces the producer even when it cannot supply a working one, so many checks look at both the
 * old producer and the new state. Because that state outlives a test, each fixture here removes
 * the producer as it tears down. The last test takes its records from the configuration store
 * instead of passing them in.
 */
#include "initialize/system_config.h"

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "global/mq.h"
#include "peers/rocketmq/peer_process.h"
#include "platform/rocketmq/failure_line.h"
#include "service/service.h"
#include "service/store_fixture.h"
#include "initialize/system_config/system_config_fixture.h"

namespace ranvex::initialize {
namespace {

using namespace fixture;
using ranvex::testing::RocketMqPeer;
using ranvex::testing::ScopedLogCapture;

TEST(RlogImplByZap, WritesEachLevelWithTheMapAsFields) {
    struct LevelCapture : core::LogCore {
        std::vector<std::pair<core::Level, core::Fields>> seen;
        bool Enabled(core::Level) const override { return true; }
        // The entry only points at its fields, so they are copied here to be looked at after the
        // call has returned.
        void Write(const core::Entry& e) override { seen.emplace_back(e.level, *e.fields); }
    };
    auto cap = std::make_shared<LevelCapture>();
    core::Logger logger;
    logger.SetCore(cap);
    RlogImplByZap rlog(logger);
    const rmq::LogFields fields = {{"broker", "b:1"}, {"topic", "T"}};
    rlog.Debug("m", fields);
    rlog.Info("m", fields);
    rlog.Warning("m", fields);
    rlog.Error("m", {});
    rlog.Fatal("m", fields);  // written, and the process goes on
    // Neither Level nor OutputPath may write an entry: the count below must stay at the five calls
    // above.
    rlog.Level("debug");
    EXPECT_TRUE(rlog.OutputPath("/nowhere"));
    const core::Level want[] = {core::Level::Debug, core::Level::Info, core::Level::Warn, core::Level::Error,
                                core::Level::Fatal};
    ASSERT_EQ(cap->seen.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(cap->seen[i].first, want[i]);
    EXPECT_TRUE(cap->seen[3].second.empty());
    auto f = TransFileds(fields);
    ASSERT_EQ(f.size(), 2u);
    // Going through a map makes the comparison independent of the order of the fields. The size
    // check before it is still needed, since a map would hide a duplicate key.
    std::map<std::string, std::string> back;
    for (auto& x : f) back[x.key] = x.value.get<std::string>();
    EXPECT_EQ(back, (std::map<std::string, std::string>(fields.begin(), fields.end())));
}

TEST_F(SystemConfigTest, AppliedProducerSendsDeviceDataWithProperties) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(peerConfig()));
    ScopedLogCapture logs;
    ASSERT_TRUE(LoadSysConfig(record(peer.NameServerList(), "C1", "T")));
    EXPECT_EQ(global::CollectorCode(), "C1");
    EXPECT_EQ(global::ActiveDataTopic(), "T");
    ASSERT_TRUE(global::MqProducer());

    struct Case {
        const char* model;
        std::string props;
    };
    // Each property is key, \x01, value, \x02, and an empty model leaves the modelCode pair out
    // altogether. The literals are split where the next character is a hex digit: written
    // together, "\x01D1" would be read as one long escape instead of \x01 followed by D1.
    const Case cases[] = {
        {"M1", "deviceCode\x01" "D1\x02modelCode\x01M1\x02" "CCode\x01" "C1\x02"},
        {"", "deviceCode\x01" "D1\x02" "CCode\x01" "C1\x02"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].model);
        auto sent = global::SendDeviceData("D1", cases[i].model, R"({"a":"1"})");
        ASSERT_TRUE(sent) << sent.error().message;
        EXPECT_TRUE(*sent);
        // The peer keeps the frames of earlier cases, so case i waits for i + 1 of them and reads
        // index i. The exact count afterwards shows that one push made one frame.
        ASSERT_TRUE(peer.WaitFor([&] { return peer.FramesWithCode(10).size() >= i + 1; }));
        auto frames = peer.FramesWithCode(10);
        ASSERT_EQ(frames.size(), i + 1);
        std::string props = frames[i]["extFields"]["properties"];
        // Only the start of the string is compared, which leaves open what follows the expected
        // pairs.
        EXPECT_EQ(props.substr(0, cases[i].props.size()), cases[i].props);
        EXPECT_EQ(frames[i]["extFields"]["topic"], "T");
        EXPECT_EQ(frames[i]["extFields"]["producerGroup"], "Kestrom_Ranvex");
        EXPECT_EQ(frames[i]["body"], R"({"a":"1"})");
    }
    // The client's own lines reach the process logger.
    EXPECT_TRUE(logs.cap->Has("producer started")) << logs.cap->All();
}

TEST_F(SystemConfigTest, EmptyNameServersRemoveAndShutDownTheProducer) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(peerConfig("silent")));
    ASSERT_TRUE(LoadSysConfig(record(peer.NameServerList())));
    auto first = global::MqProducer();
    ASSERT_TRUE(first);
    // A send under way on the old producer is not cut short: it ends by its time-out, as a
    // message the broker may have.
    std::promise<Result<rmq::SendResult>> outcome;
    // A promise takes one value, so a second call of the callback would throw. The callback refers
    // to a local, which is why the test must wait for the outcome before it returns.
    auto queued = global::SendDeviceData("D1", "", "{}", [&](const Result<rmq::SendResult>& r) { outcome.set_value(r); });
    ASSERT_TRUE(queued && *queued);
    // The send has to be at the broker before the record is replaced. Otherwise the message might
    // still be waiting in the producer, and its end would say nothing about a send under way.
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.FramesWithCode(10).empty(); }));

    ASSERT_TRUE(LoadSysConfig(record("", "C2", "T2")));
    auto ended = outcome.get_future();
    // A wait of zero only looks: the outcome is still open although LoadSysConfig has returned, so
    // applying a record does not block until old sends end. The get() that follows does block,
    // until the time-out reports.
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    auto r = ended.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Unanswered) << r.error().message;
    EXPECT_EQ(global::CollectorCode(), "C2");
    EXPECT_EQ(global::ActiveDataTopic(), "T2");
    EXPECT_FALSE(global::MqProducer());
    // The test's own pointer keeps the replaced producer alive, so this reaches a shut-down object
    // and gets Closed.
    auto late = first->SendSync(rmq::Message{"T", "x", {}});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::Closed);
    // Having no producer is not an error: the result is a success holding false, which callers
    // must tell apart from a failed send.
    auto skipped = global::SendDeviceData("D1", "", "{}");
    ASSERT_TRUE(skipped);
    EXPECT_FALSE(*skipped);
}

TEST_F(SystemConfigTest, SameRecordTwiceReplacesTheProducer) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(peerConfig()));
    auto rec = record(peer.NameServerList());
    ASSERT_TRUE(LoadSysConfig(rec));
    auto first = global::MqProducer();
    // An unchanged record is not skipped; applying it again makes a new producer and shuts down
    // the old one.
    ASSERT_TRUE(LoadSysConfig(rec));
    auto second = global::MqProducer();
    ASSERT_TRUE(first && second);
    // Comparing addresses is sound because first is still held, so its memory cannot have been
    // reused for the second producer.
    EXPECT_NE(first, second);
    EXPECT_FALSE(first->SendSync(rmq::Message{"T", "x", {}}));
    auto sent = global::SendDeviceData("D1", "", "{}");
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_TRUE(*sent);
}

TEST_F(SystemConfigTest, NameServerListAndRetryReachTheProducer) {
    useFakes();
    struct Case {
        const char* servers;
        int64_t retry;
        std::vector<std::string> wantServers;
        int wantRetries;
    };
    // The list is split at commas without trimming or dropping anything, so "a:1, b:2," gives
    // three parts, the last one empty. A negative retry count becomes 0, as -3 does here.
    const Case cases[] = {
        {"10.0.0.1:9876", 2, {"10.0.0.1:9876"}, 2},
        {"10.0.0.1:9876,10.0.0.2:9876", -3, {"10.0.0.1:9876", "10.0.0.2:9876"}, 0},
        {"a:1, b:2,", 1, {"a:1", " b:2", ""}, 1},  // parts are taken as they are
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.servers);
        ASSERT_TRUE(LoadSysConfig(record(c.servers, "C", "T", c.retry)));
        ASSERT_FALSE(fakes().empty());
        // The newest fake belongs to the record just applied. Earlier ones stay in the vector so
        // that their shutdowns can be counted after the loop.
        const auto& made = fakes().back();
        EXPECT_EQ(made->options.nameServers, c.wantServers);
        EXPECT_EQ(made->options.retries, c.wantRetries);
        EXPECT_EQ(made->options.groupName, "Kestrom_Ranvex");
        EXPECT_TRUE(made->started);
        EXPECT_EQ(global::MqProducer().get(), made.get());
    }
    // Each application shut down the producer before it.
    for (size_t i = 0; i + 1 < fakes().size(); ++i) EXPECT_EQ(fakes()[i]->shutdowns.load(), 1);
}

// A topic the broker would refuse is reported when applied, and applied as it is.
TEST_F(SystemConfigTest, TopicTheBrokerRefusesIsReportedAtOnce) {
    useFakes();
    struct Case {
        std::string topic;
        bool reported;
    };
    // The length limit lies between 127 and 128 characters. Letters, digits, underscore and hyphen
    // pass, while a space or a character outside ASCII is reported however short the topic is.
    const Case cases[] = {
        {"Data_topic-1", false},
        {std::string(127, 't'), false},
        {std::string(128, 't'), true},
        {"data topic", true},
        {"数据", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        // A capture for each case keeps one topic's line from being counted for the next.
        ScopedLogCapture logs;
        ASSERT_TRUE(LoadSysConfig(record("127.0.0.1:9876", "C", c.topic)));
        EXPECT_EQ(global::ActiveDataTopic(), c.topic);
        EXPECT_TRUE(global::MqProducer());
        std::vector<std::string> named;
        {
            std::lock_guard lock(logs.cap->mu);
            for (auto& [msg, fields] : logs.cap->entries) {
                if (msg == "data topic will be refused by the broker") named.push_back(fields.at("topic"));
            }
        }
        // Comparing whole vectors asks for exactly one line naming this topic, or for none, so a
        // repeated report fails too.
        EXPECT_EQ(named, c.reported ? std::vector<std::string>{c.topic} : std::vector<std::string>{});
    }
}

TEST_F(SystemConfigTest, CreateOrStartFailureLeavesNoProducer) {
    struct Case {
        const char* name;
        const char* servers;
        bool fakeFailingStart;
        const char* logged;
    };
    // The first two records fail while the producer is being made, from an empty last part and
    // from an address without a port. The third gets its producer and fails in Start, which is
    // logged with a different message.
    const Case cases[] = {
        {"trailing comma", "127.0.0.1:9876,", false, "根据系统配置创建rocketmq producer失败"},
        {"not host:port", "localhost", false, "根据系统配置创建rocketmq producer失败"},
        {"start fails", "127.0.0.1:9876", true, "根据系统配置创建rocketmq producer后启动失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null factory brings back real producers after a turn with fakes. The running one must
        // be real, because a fake's SendSync succeeds even after Shutdown and the check on the old
        // producer below would fail.
        SetProducerFactory(nullptr);
        ASSERT_TRUE(LoadSysConfig(record("127.0.0.1:9876", "OLD", "OLDT")));
        auto running = global::MqProducer();
        ASSERT_TRUE(running);
        // The fakes come in only now, so that the producer to be replaced has started normally and
        // just the next application fails.
        if (c.fakeFailingStart) useFakes(true);
        ScopedLogCapture logs;
        auto r = LoadSysConfig(record(c.servers, "NEW", "NEWT"));
        EXPECT_FALSE(r);
        EXPECT_TRUE(logs.cap->Has(c.logged)) << logs.cap->All();
        {
            std::lock_guard lock(logs.cap->mu);
            for (auto& [msg, fields] : logs.cap->entries) {
                if (msg == c.logged) {
                    EXPECT_TRUE(fields.contains("error"));
                }
            }
        }
        EXPECT_FALSE(global::MqProducer());
        // The code and topic of the new record hold even though its producer failed; there is no
        // return to the old values.
        EXPECT_EQ(global::CollectorCode(), "NEW");
        EXPECT_EQ(global::ActiveDataTopic(), "NEWT");
        EXPECT_FALSE(running->SendSync(rmq::Message{"T", "x", {}}));  // the old one was shut down
        if (c.fakeFailingStart) {
            // A producer that was made but did not start is still shut down, once.
            EXPECT_EQ(fakes().back()->shutdowns.load(), 1);
        }
    }
}

TEST_F(SystemConfigTest, PushesSeeTheThreeValuesOfOneApplication) {
    // Application k applies codes "C<k>", topic "T<k>" and retry count k, so each
    // fake knows the values it must be sent with.
    std::atomic<int> sends{0}, mismatched{0}, running{0}, overlapped{0};
    SetProducerFactory([&](rmq::ProducerOptions o) -> Result<std::shared_ptr<rmq::Producer>> {
        auto p = std::make_shared<FakeProducer>(std::move(o), false);
        // Start adds one to running and counts an overlap if the value before was not 0; Shutdown
        // takes the one back. Starting a new producer before the old one is shut down would
        // therefore show in overlapped.
        p->running = &running;
        p->overlapped = &overlapped;
        p->onSend = [&](FakeProducer& self, const rmq::Message& m) {
            // The retry count serves as the tag of an application: a fake with 1005 retries
            // accepts only topic T1005 with C1005 as its last property.
            std::string k = std::to_string(self.options.retries);
            bool ok = m.topic == "T" + k && !m.properties.empty() && m.properties.back().first == "CCode" &&
                      m.properties.back().second == "C" + k;
            if (!ok) mismatched.fetch_add(1);
            sends.fetch_add(1);
        };
        return p;
    });

    std::atomic<bool> stop{false};
    std::vector<std::thread> pushers;
    for (int t = 0; t < 4; ++t) {
        pushers.emplace_back([&] {
            while (!stop.load()) {
                auto r = global::SendDeviceData("D", "M", "{}");
                // A fake's send does not fail, so an error here counts against the test. A push
                // that finds no producer returns false and is fine.
                if (!r) mismatched.fetch_add(1);
            }
        });
    }
    std::vector<std::thread> appliers;
    for (int t = 0; t < 2; ++t) {
        appliers.emplace_back([&, t] {
            for (int i = 1; i <= 200; ++i) {
                // The two appliers use 1 to 200 and 1001 to 1200, so values mixed from both can
                // never look like one application.
                int k = t * 1000 + i;
                // Every seventh record removes the producer. As 200 is not a multiple of 7, each
                // applier ends on a record with a server, which leaves a producer for the wait
                // below.
                bool empty = i % 7 == 0;
                (void)LoadSysConfig(record(empty ? "" : "127.0.0.1:9876", "C" + std::to_string(k),
                                           "T" + std::to_string(k), k));
            }
        });
    }
    for (auto& a : appliers) a.join();
    // Let the pushers see the last producer too.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int before = sends.load();
    // A hundred more sends are awaited; the deadline and the producer check keep the loop from
    // hanging if none come.
    while (sends.load() < before + 100 && global::MqProducer() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    stop.store(true);
    for (auto& p : pushers) p.join();
    EXPECT_GT(sends.load(), 0);
    EXPECT_EQ(mismatched.load(), 0);
    EXPECT_EQ(overlapped.load(), 0);  // never two producers at once
    EXPECT_TRUE(LoadSysConfig(SystemConfig{}));  // the last fake points at this test's counters
    EXPECT_EQ(running.load(), 0);
}

TEST_F(SystemConfigTest, PushesOnRealProducersSurviveTheirReplacement) {
    RocketMqPeer peer;
    ASSERT_TRUE(peer.Start(peerConfig()));
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0}, closed{0}, other{0};
    std::mutex errMu;
    std::string lastOther;
    std::vector<std::thread> pushers;
    for (int t = 0; t < 4; ++t) {
        pushers.emplace_back([&] {
            while (!stop.load()) {
                // A queued message reports its end here, possibly on another thread, hence the
                // atomics and the mutex around the text. Closed is an accepted end, as the
                // producer may be replaced at any moment.
                auto r = global::SendDeviceData("D", "", "{}", [&](const Result<rmq::SendResult>& done) {
                    if (done || done.error().kind == ErrorKind::Closed) return;
                    other.fetch_add(1);
                    std::lock_guard lock(errMu);
                    lastOther = done.error().message;
                });
                // This counts pushes that were taken, not messages the broker has acknowledged.
                if (r && *r) sent.fetch_add(1);
                if (!r && r.error().kind == ErrorKind::Closed) closed.fetch_add(1);
                if (!r && r.error().kind != ErrorKind::Closed) {
                    other.fetch_add(1);
                    std::lock_guard lock(errMu);
                    lastOther = r.error().message;
                }
                if (r && !*r) std::this_thread::yield();
            }
        });
    }
    std::vector<std::thread> appliers;
    for (int t = 0; t < 2; ++t) {
        appliers.emplace_back([&] {
            for (int i = 0; i < 15; ++i) (void)LoadSysConfig(record(peer.NameServerList()));
        });
    }
    for (auto& a : appliers) a.join();
    // The appliers may finish before any push got through, so the pushers are given time for one.
    // The result is dropped because the check on sent below reports a failure.
    peer.WaitFor([&] { return sent.load() > 0; });
    stop.store(true);
    for (auto& p : pushers) p.join();
    // TearDown would be too late for this: the counters and the mutex are locals that go when the
    // body returns.
    removeProducers();  // no send callback outlives this test's counters
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(other.load(), 0) << lastOther;  // a send fails only because its producer was shut down
}

class InitSystemConfigTest : public ranvex::testing::StoreTest {
protected:
    // Producers go first, while the store is still up, and the base class takes its own part down
    // last.
    void TearDown() override {
        removeProducers();
        ranvex::testing::StoreTest::TearDown();
    }
};

TEST_F(InitSystemConfigTest, AppliesTheStoredRowAndGoesOnWhenItFails) {
    const auto& svc = service::ConfigServices.SystemConfigService;
    // An empty table applies the empty record.
    InitSystemConfig();
    EXPECT_EQ(global::CollectorCode(), "");
    EXPECT_FALSE(global::MqProducer());

    // A stored row whose producer cannot be made: codes applied, no producer, start-up goes on.
    ASSERT_FALSE(svc.Add(record("not-an-address", "C9", "T9")));  // stored, application failed
    // Add has already applied C9 and T9. Clearing them means that the values seen after
    // InitSystemConfig can only have come from the stored row.
    ASSERT_TRUE(LoadSysConfig(SystemConfig{}));
    ScopedLogCapture logs;
    InitSystemConfig();
    EXPECT_EQ(global::CollectorCode(), "C9");
    EXPECT_EQ(global::ActiveDataTopic(), "T9");
    EXPECT_FALSE(global::MqProducer());
    EXPECT_TRUE(logs.cap->Has("根据系统配置创建rocketmq producer失败"));

    // The service applies what it stores.
    auto row = svc.Query();
    ASSERT_TRUE(row);
    row->NameServers = "127.0.0.1:9876";
    row->CCode = "C10";
    ASSERT_TRUE(svc.Update(*row));
    EXPECT_EQ(global::CollectorCode(), "C10");
    EXPECT_TRUE(global::MqProducer());

    // A row that cannot be read applies nothing and logs nothing.
    if (auto c = global::ConfigDb.exchange(nullptr)) c->Close();
    // A fresh capture is needed, since the earlier one already holds the line of the failed
    // producer.
    ScopedLogCapture quiet;
    InitSystemConfig();
    // The values of the last Update stay in force, so a failed read is not treated like an empty
    // table, which would have cleared them.
    EXPECT_EQ(global::CollectorCode(), "C10");
    EXPECT_TRUE(global::MqProducer());
    EXPECT_TRUE(quiet.cap->entries.empty()) << quiet.cap->All();
}

}  // namespace
}  // namespace ranvex::initialize
