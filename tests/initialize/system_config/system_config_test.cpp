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

namespace ranvex::initialize {
namespace {

namespace rmq = platform::rocketmq;
using models::config::SystemConfig;
using nlohmann::json;
using ranvex::testing::RocketMqPeer;
using ranvex::testing::ScopedLogCapture;

SystemConfig record(std::string nameServers, std::string ccode = "C1", std::string topic = "T", int64_t retry = 2) {
    SystemConfig c;
    c.CCode = std::move(ccode);
    c.NameServers = std::move(nameServers);
    c.DataTopic = std::move(topic);
    c.Retry = retry;
    return c;
}

// Runs its function as the scope ends, also when an ASSERT returns early.
class AtScopeEnd {
public:
    explicit AtScopeEnd(std::function<void()> run) : run_(std::move(run)) {}
    ~AtScopeEnd() { run_(); }
    AtScopeEnd(const AtScopeEnd&) = delete;
    AtScopeEnd& operator=(const AtScopeEnd&) = delete;

private:
    std::function<void()> run_;
};

json peerConfig(const std::string& mode = "ok") {
    return {{"brokers", {{{"name", "broker-a"}, {"mode", mode}}}},
            {"topics", {{"T", {{{"broker", "broker-a"}}}}, {"T2", {{{"broker", "broker-a"}}}}}}};
}

// A producer whose start can be made to fail; it notes what it was made with.
struct FakeProducer : rmq::Producer {
    explicit FakeProducer(rmq::ProducerOptions o, bool failStart) : options(std::move(o)), failStart(failStart) {}
    Result<void> Start() override {
        if (failStart) return Fail(ErrorKind::Generic, "cannot start");
        started = true;
        if (running && running->fetch_add(1) != 0) overlapped->fetch_add(1);
        return {};
    }
    Result<rmq::SendResult> SendSync(const rmq::Message& m) override {
        if (onSend) onSend(*this, m);
        return rmq::SendResult{};
    }
    Result<void> Enqueue(rmq::Message m, std::string_view, rmq::SendCallback done) override {
        auto r = SendSync(m);
        if (done) done(r);
        return {};
    }
    void Shutdown() override {
        if (shutdowns.fetch_add(1) == 0 && started && running) running->fetch_sub(1);
    }

    rmq::ProducerOptions options;
    bool failStart;
    bool started = false;
    std::atomic<int> shutdowns{0};
    std::function<void(FakeProducer&, const rmq::Message&)> onSend;
    std::atomic<int>* running = nullptr;     // producers started and not yet shut down
    std::atomic<int>* overlapped = nullptr;  // starts while another was running
};

// No producer left, and none still ending its last sends after a hand-over.
void removeProducers() {
    EXPECT_TRUE(LoadSysConfig(SystemConfig{}));
    ResetMqForStart();
}

class SystemConfigTest : public ::testing::Test {
protected:
    void TearDown() override {
        ResetMqForStart();                           // a test that ended the queue as the process's end does
        EXPECT_TRUE(LoadSysConfig(SystemConfig{}));  // no producer is left for the next test
        SetProducerFactory(nullptr);
        rmq::SetClientLogger(nullptr);
    }
    // Makes fakes and keeps them.
    void useFakes(bool failStart = false) {
        auto made = std::make_shared<std::vector<std::shared_ptr<FakeProducer>>>();
        fakes_ = made;
        SetProducerFactory([made, failStart](rmq::ProducerOptions o) -> Result<std::shared_ptr<rmq::Producer>> {
            auto p = std::make_shared<FakeProducer>(std::move(o), failStart);
            made->push_back(p);
            return p;
        });
    }
    std::vector<std::shared_ptr<FakeProducer>>& fakes() { return *fakes_; }

    std::shared_ptr<std::vector<std::shared_ptr<FakeProducer>>> fakes_;
};

TEST(RlogImplByZap, WritesEachLevelWithTheMapAsFields) {
    struct LevelCapture : core::LogCore {
        std::vector<std::pair<core::Level, core::Fields>> seen;
        bool Enabled(core::Level) const override { return true; }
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
    rlog.Level("debug");
    EXPECT_TRUE(rlog.OutputPath("/nowhere"));
    const core::Level want[] = {core::Level::Debug, core::Level::Info, core::Level::Warn, core::Level::Error,
                                core::Level::Fatal};
    ASSERT_EQ(cap->seen.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(cap->seen[i].first, want[i]);
    EXPECT_TRUE(cap->seen[3].second.empty());
    auto f = TransFileds(fields);
    ASSERT_EQ(f.size(), 2u);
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
    const Case cases[] = {
        {"M1", "deviceCode\x01" "D1\x02modelCode\x01M1\x02" "CCode\x01" "C1\x02"},
        {"", "deviceCode\x01" "D1\x02" "CCode\x01" "C1\x02"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].model);
        auto sent = global::SendDeviceData("D1", cases[i].model, R"({"a":"1"})");
        ASSERT_TRUE(sent) << sent.error().message;
        EXPECT_TRUE(*sent);
        ASSERT_TRUE(peer.WaitFor([&] { return peer.FramesWithCode(10).size() >= i + 1; }));
        auto frames = peer.FramesWithCode(10);
        ASSERT_EQ(frames.size(), i + 1);
        std::string props = frames[i]["extFields"]["properties"];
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
    auto queued = global::SendDeviceData("D1", "", "{}", [&](const Result<rmq::SendResult>& r) { outcome.set_value(r); });
    ASSERT_TRUE(queued && *queued);
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.FramesWithCode(10).empty(); }));

    ASSERT_TRUE(LoadSysConfig(record("", "C2", "T2")));
    auto ended = outcome.get_future();
    EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    auto r = ended.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Unanswered) << r.error().message;
    EXPECT_EQ(global::CollectorCode(), "C2");
    EXPECT_EQ(global::ActiveDataTopic(), "T2");
    EXPECT_FALSE(global::MqProducer());
    auto late = first->SendSync(rmq::Message{"T", "x", {}});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::Closed);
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
    ASSERT_TRUE(LoadSysConfig(rec));
    auto second = global::MqProducer();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_FALSE(first->SendSync(rmq::Message{"T", "x", {}}));
    auto sent = global::SendDeviceData("D1", "", "{}");
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_TRUE(*sent);
}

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

// Error-level lines only, as the shipped configuration writes them.
struct ErrorLog : ranvex::testing::LogCapture {
    bool Enabled(core::Level level) const override { return level >= core::Level::Error; }
    int Dropped() const { return SumOf("producer shut down, waiting messages dropped", "dropped"); }
};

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

TEST_F(SystemConfigTest, NameServerListAndRetryReachTheProducer) {
    useFakes();
    struct Case {
        const char* servers;
        int64_t retry;
        std::vector<std::string> wantServers;
        int wantRetries;
    };
    const Case cases[] = {
        {"10.0.0.1:9876", 2, {"10.0.0.1:9876"}, 2},
        {"10.0.0.1:9876,10.0.0.2:9876", -3, {"10.0.0.1:9876", "10.0.0.2:9876"}, 0},
        {"a:1, b:2,", 1, {"a:1", " b:2", ""}, 1},  // parts are taken as they are
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.servers);
        ASSERT_TRUE(LoadSysConfig(record(c.servers, "C", "T", c.retry)));
        ASSERT_FALSE(fakes().empty());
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
    const Case cases[] = {
        {"Data_topic-1", false},
        {std::string(127, 't'), false},
        {std::string(128, 't'), true},
        {"data topic", true},
        {"数据", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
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
    const Case cases[] = {
        {"trailing comma", "127.0.0.1:9876,", false, "根据系统配置创建rocketmq producer失败"},
        {"not host:port", "localhost", false, "根据系统配置创建rocketmq producer失败"},
        {"start fails", "127.0.0.1:9876", true, "根据系统配置创建rocketmq producer后启动失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetProducerFactory(nullptr);
        ASSERT_TRUE(LoadSysConfig(record("127.0.0.1:9876", "OLD", "OLDT")));
        auto running = global::MqProducer();
        ASSERT_TRUE(running);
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
        EXPECT_EQ(global::CollectorCode(), "NEW");
        EXPECT_EQ(global::ActiveDataTopic(), "NEWT");
        EXPECT_FALSE(running->SendSync(rmq::Message{"T", "x", {}}));  // the old one was shut down
        if (c.fakeFailingStart) {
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
        p->running = &running;
        p->overlapped = &overlapped;
        p->onSend = [&](FakeProducer& self, const rmq::Message& m) {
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
                if (!r) mismatched.fetch_add(1);
            }
        });
    }
    std::vector<std::thread> appliers;
    for (int t = 0; t < 2; ++t) {
        appliers.emplace_back([&, t] {
            for (int i = 1; i <= 200; ++i) {
                int k = t * 1000 + i;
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
                auto r = global::SendDeviceData("D", "", "{}", [&](const Result<rmq::SendResult>& done) {
                    if (done || done.error().kind == ErrorKind::Closed) return;
                    other.fetch_add(1);
                    std::lock_guard lock(errMu);
                    lastOther = done.error().message;
                });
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
    peer.WaitFor([&] { return sent.load() > 0; });
    stop.store(true);
    for (auto& p : pushers) p.join();
    removeProducers();  // no send callback outlives this test's counters
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(other.load(), 0) << lastOther;  // a send fails only because its producer was shut down
}

class InitSystemConfigTest : public ranvex::testing::StoreTest {
protected:
    void TearDown() override {
        EXPECT_TRUE(LoadSysConfig(SystemConfig{}));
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
    ScopedLogCapture quiet;
    InitSystemConfig();
    EXPECT_EQ(global::CollectorCode(), "C10");
    EXPECT_TRUE(global::MqProducer());
    EXPECT_TRUE(quiet.cap->entries.empty()) << quiet.cap->All();
}

}  // namespace
}  // namespace ranvex::initialize
