// Collection control orders through the task-edit queue.

#include <chrono>
#include <future>

#include "api/api_fixture.h"
#include "protocol/base/testing/fake_device.h"
#include "protocol/device_registry.h"
#include "service/alarm/alarm_service.h"
#include "service/service.h"

namespace ranvex::testing {
namespace {

using namespace std::chrono_literals;

// Puts the orders o0 to o9. The queue has to be empty beforehand: the tests expect exactly ten
// entries afterwards, with o0 next to be taken, and they tell the order of a request from these
// fillers by its place at the back.
void FillQueue() {
    for (int i = 0; i < 10; ++i) task::TaskEditQueue().Put({"modbus", "startPi", "o" + std::to_string(i)});
}

TEST_F(ApiTest, StartWaitsWhileTheQueueIsFull) {
    FillQueue();
    // The request runs on its own thread, because the test has to go on and make room while the
    // request waits. A deferred launch would not start until get(), and wait_for would report
    // deferred instead of timeout.
    auto answer = std::async(std::launch::async, [&] {
        return Post("/pi/start", R"({"protocol":"iec104","code":"late"})").Json()["message"].get<std::string>();
    });
    EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(task::TaskEditQueue().Size(), 10u);
    // Taking o0 makes the room the request waits for, so this has to come before answer.get(),
    // which would otherwise block.
    auto first = task::TaskEditQueue().TryTake();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Code, "o0");
    EXPECT_EQ(answer.get(), "启动协议实例成功");
    // Ten orders remain: o1 to o9, and the one from the request, which joins at the back.
    std::vector<task::TaskEdit> left;
    while (auto o = task::TaskEditQueue().TryTake()) left.push_back(*o);
    ASSERT_EQ(left.size(), 10u);
    EXPECT_EQ(left.back().Protocol, "iec104");
    EXPECT_EQ(left.back().Type, "startPi");
    EXPECT_EQ(left.back().Code, "late");
}

// No queued order is thrown away to make room: while the queue is full of orders that all
// still matter, the answer waits until the monitor has taken one.
TEST_F(ApiTest, StopRestartAndRefreshWaitWhileTheQueueIsFull) {
    // A case with a body is sent as a POST, one without as a GET. The order is what the request
    // has to leave at the back of the queue.
    struct Case {
        std::string target;
        std::optional<std::string> body;
        std::string message;
        task::TaskEdit order;
    };
    const Case cases[] = {
        {"/pi/stop", R"({"protocol":"snmp","code":"x"})", "停止协议实例成功", {"snmp", "stopPi", "x"}},
        {"/pi/restart", R"({"protocol":"dianzong","code":""})", "重启协议实例成功", {"dianzong", "restartPi", ""}},
        {"/device/refreshConfig/d7", {}, "应用设备配置成功", {"", "refreshDeviceConfig", "d7"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        DrainTaskEditQueue();
        FillQueue();
        auto answer = std::async(std::launch::async, [&] {
            auto a = c.body ? Post(c.target, *c.body) : Get(c.target);
            return a.Json()["message"].get<std::string>();
        });
        EXPECT_EQ(answer.wait_for(300ms), std::future_status::timeout);
        EXPECT_EQ(task::TaskEditQueue().Size(), 10u);
        EXPECT_EQ(task::TaskEditQueue().TryTake()->Code, "o0");
        EXPECT_EQ(answer.get(), c.message);
        std::vector<task::TaskEdit> left;
        while (auto o = task::TaskEditQueue().TryTake()) left.push_back(*o);
        ASSERT_EQ(left.size(), 10u);
        // With o0 taken above, o1 at the front shows that no other filler was dropped; the ten
        // entries are o1 to o9 plus the new order.
        EXPECT_EQ(left.front().Code, "o1");
        EXPECT_EQ(left.back().Protocol, c.order.Protocol);
        EXPECT_EQ(left.back().Type, c.order.Type);
        EXPECT_EQ(left.back().Code, c.order.Code);
    }
}

// Once the collector is stopping no order is queued: a request waiting for room is answered
// so when the queue closes, and so is one that comes after; the next run takes orders again.
TEST_F(ApiTest, OrdersAreRefusedOnceTheCollectorIsStopping) {
    struct Case {
        std::string target;
        std::optional<std::string> body;
    };
    const Case cases[] = {
        {"/pi/start", R"({"protocol":"modbus","code":"x"})"},
        {"/pi/stop", R"({"protocol":"snmp","code":"x"})"},
        {"/pi/restart", R"({"protocol":"bacnet","code":"x"})"},
        {"/device/refreshConfig/d7", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Used twice per case: on the waiting thread, and on the test's own thread after the
        // close. It holds c by reference, so the future has to be finished within the same round.
        auto send = [&] { return (c.body ? Post(c.target, *c.body) : Get(c.target)).Json(); };
        // The previous round ended with orders closed, so they have to be opened again before this
        // round's request can wait for room.
        api::OpenOrders();
        DrainTaskEditQueue();
        FillQueue();
        auto waiting = std::async(std::launch::async, send);
        EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
        api::CloseOrders();
        // If closing does not release the request within 20 seconds, one order is taken to make
        // room, so that get() below can return and the test fails rather than hangs.
        if (waiting.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the request still waits for room";
            (void)task::TaskEditQueue().TryTake();
        }
        // The braced list is evaluated from left to right: first the answer to the request that
        // was waiting at the close, then a request sent after it. Both have to be refused in the
        // same words.
        for (const auto& j : {waiting.get(), send()}) {
            EXPECT_EQ(j["code"], 503);
            EXPECT_EQ(j["message"], "采集器正在停止，拒绝执行指令");
            EXPECT_TRUE(j["data"].is_null());
        }
        // The ten filler orders are expected to be gone too, so closing has to empty the queue as
        // well as refuse new orders.
        EXPECT_EQ(task::TaskEditQueue().Size(), 0u);
    }
    api::OpenOrders();
    EXPECT_EQ(Post("/pi/start", R"({"protocol":"modbus","code":"x"})").Json()["code"], 200);
    EXPECT_EQ(task::TaskEditQueue().Size(), 1u);
}

TEST_F(ApiTest, ProtocolWordsCheckedExactly) {
    const std::pair<const char*, const char*> routes[] = {
        {"/pi/start", "启动的协议参数错误"}, {"/pi/stop", "停止的协议参数错误"}, {"/pi/restart", "重启协议实例的参数错误"}};
    for (const auto& [target, words] : routes) {
        // Near misses: other capitals, surrounding blanks, an empty word and spellings close to an
        // accepted one. "powerbus" is refused because the accepted word for that protocol is
        // "dianzong".
        for (const char* word : {"Modbus", "MODBUS", "modbus ", " modbus", "", "iec-104", "snmpv3", "powerbus"}) {
            nlohmann::json body = {{"protocol", word}, {"code", "pi1"}};
            auto j = Post(target, body.dump()).Json();
            EXPECT_EQ(j["code"], 500) << target << " '" << word << "'";
            EXPECT_EQ(j["message"], words);
        }
        for (const char* word : {"modbus", "iec104", "snmp", "dianzong", "bacnet"}) {
            nlohmann::json body = {{"protocol", word}, {"code", "pi1"}};
            EXPECT_EQ(Post(target, body.dump()).Json()["code"], 200) << target << " " << word;
        }
        // Five accepted orders stay behind per route. Without this the first two routes would fill
        // the ten places, and the third route's first accepted request would wait for room.
        DrainTaskEditQueue();
    }
    auto j = Post("/pi/start", R"({"protocol":["modbus"]})").Json();
    EXPECT_EQ(j["code"], 500);
    EXPECT_EQ(task::TaskEditQueue().Size(), 0u);
}

// A running device that records the alarm records it is asked to clear.
struct RecordingDevice : protocol::ProtocolDevice {
    std::vector<std::pair<std::string, std::string>> cleared;
    void ClearAlarmRecord(const std::string& key, const std::string& level) override { cleared.emplace_back(key, level); }
    void FinishCollectOper() override {}
    std::optional<std::string> GetData(const std::string&) override { return std::nullopt; }
    Result<protocol::DataMap> GetDataMap() override { return protocol::DataMap{}; }
    Result<void> Init() override { return {}; }
    Result<void> Push() override { return {}; }
    void SetDeviceState(bool) override {}
    void StopPush() override {}
    void UpdateConfig(std::function<void()>, std::function<void()>) override {}
};

TEST_F(ApiTest, AlarmDeletionClearsRunningRecords) {
    service::alarm::AlarmService alarms;
    // The request below counts on ids that follow the order of adding: 1 for p1, 2 for __STATE__,
    // 3 for the alarm of "idle", a device that is not registered.
    for (auto [device, point, level] : {std::tuple{"d1", "p1", "2"}, {"d1", "__STATE__", "1"}, {"idle", "p9", "3"}}) {
        models::alarm::Alarm a;
        a.DeviceCode = device;
        a.PointCode = point;
        a.Level = level;
        a.Type = "point";
        a.State = "0";
        ASSERT_TRUE(alarms.Add(a));
    }
    auto device = std::make_shared<RecordingDevice>();
    protocol::RegisterDevice("d1", device);
    auto j = Post("/alarm/delete", R"({"ids":[2,1,3,2,99]})").Json();
    EXPECT_EQ(j["message"], "批量删除告警成功");
    // The calls follow the order of ids in the request, 2 before 1. The repeated 2 clears nothing
    // a second time, 99 matches no alarm, and 3 belongs to a device that is not running.
    EXPECT_EQ(device->cleared, (std::vector<std::pair<std::string, std::string>>{{"__STATE__", "1"}, {"p1", "2"}}));
    EXPECT_EQ(alarms.QueryByDevice("d1")->size(), 0u);
    EXPECT_EQ(alarms.QueryByDevice("idle")->size(), 0u);
    // Deleting again finds nothing: the records stay as they are.
    EXPECT_EQ(Post("/alarm/delete", R"({"id":1})").Json()["message"], "删除告警失败");
    EXPECT_EQ(device->cleared.size(), 2u);
    protocol::UnregisterDevice("d1", device.get());
}

// A point raised (1), recovered and raised again (2) on a running device over the real stores:
// deleting the recovered alarm leaves the device's record alone, so the still active
// condition is not raised a second time; deleting the active one lets it be raised again.
TEST_F(ApiTest, DeletingARecoveredAlarmRaisesNoSecondActiveAlarm) {
    // With this threshold the value "1" raises the alarm and "0" lets it recover.
    models::config::AlarmThreshold t;
    t.DeviceCode = "d1";
    t.PointCode = "p1";
    t.Type = "0";
    t.StatusValue = "1";
    t.StatusLevel = "2";
    ASSERT_TRUE(service::ConfigServices.AlarmThresholdService.Add(t));
    const auto p1 = protocol::base::testing::MakePoint("p1");
    auto dev = std::make_shared<protocol::base::testing::FakeDevice>(
        "pi1", protocol::base::testing::MakeDevice("d1"), 1000, std::vector<models::config::Point>{p1});
    ASSERT_TRUE(dev->InitDeviceThresholds("", "d1").has_value());
    protocol::RegisterDevice("d1", dev);
    // The point data refers to p1 by address, so p1 has to outlive the calls of evaluate.
    auto evaluate = [&](const char* value) { dev->AnalysisAlarm({protocol::base::PointData{&p1, value}}); };
    auto active = [&] { return Cli(alarmFile(), "SELECT id FROM alarm WHERE state = '0' ORDER BY id"); };

    evaluate("1");
    evaluate("0");
    evaluate("1");
    // The first "1" raised alarm 1, "0" ended it, and the second "1" raised alarm 2, which is
    // therefore the one still active.
    ASSERT_EQ(active(), nlohmann::json::parse(R"([{"id":2}])"));

    EXPECT_EQ(Post("/alarm/delete", R"({"id":1})").Json()["message"], "删除告警成功");
    // The condition still holds and the device still has its record of alarm 2. Had deleting alarm
    // 1 cleared that record, this would add alarm 3 beside 2.
    evaluate("1");
    EXPECT_EQ(active(), nlohmann::json::parse(R"([{"id":2}])"));

    EXPECT_EQ(Post("/alarm/delete", R"({"ids":[2]})").Json()["message"], "批量删除告警成功");
    // This time the active alarm itself was deleted, so the same value counts as new and raises
    // alarm 3.
    evaluate("1");
    EXPECT_EQ(active(), nlohmann::json::parse(R"([{"id":3}])"));
    protocol::UnregisterDevice("d1", dev.get());
}

}  // namespace
}  // namespace ranvex::testing
