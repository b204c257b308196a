#pragma once

// What the tests of the system configuration share: records, a scope guard, the test broker's
// configuration, a fake producer and the fixture that leaves no producer behind.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "global/mq.h"
#include "initialize/system_config.h"
#include "models/config/system_config.h"
#include "platform/rocketmq/producer.h"
#include "service/store_fixture.h"

namespace ranvex::initialize::fixture {

namespace rmq = platform::rocketmq;
using models::config::SystemConfig;
using nlohmann::json;

inline SystemConfig record(std::string nameServers, std::string ccode = "C1", std::string topic = "T", int64_t retry = 2) {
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

inline json peerConfig(const std::string& mode = "ok") {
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
inline void removeProducers() {
    EXPECT_TRUE(LoadSysConfig(SystemConfig{}));
    ResetMqForStart();
}

class SystemConfigTest : public ::testing::Test {
protected:
    void TearDown() override {
        ResetMqForStart();  // a test that ended the queue as the process's end does
        removeProducers();  // no producer is left for the next test, nor a thread ending one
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


// Error-level lines only, as the shipped configuration writes them.
struct ErrorLog : ranvex::testing::LogCapture {
    bool Enabled(core::Level level) const override { return level >= core::Level::Error; }
    int Dropped() const { return SumOf("producer shut down, waiting messages dropped", "dropped"); }
};

}  // namespace ranvex::initialize::fixture
