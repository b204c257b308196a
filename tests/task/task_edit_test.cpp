#include <future>

#include <gtest/gtest.h>

#include "task/task_edit.h"

namespace ranvex::task {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> drain(EditQueue& q) {
    std::vector<std::string> codes;
    while (auto o = q.TryTake()) codes.push_back(o->Code);
    return codes;
}

void fill(EditQueue& q) {
    for (int i = 0; i < 10; ++i) q.Put({"modbus", "stopPi", std::to_string(i)});
}

// No order the sender was told is queued is thrown away: a queue full of orders that all
// still matter makes every sender wait until the monitor takes one.
TEST(EditQueue, FullQueueMakesEverySenderWait) {
    for (const char* type : {"startPi", "stopPi", "restartPi", "refreshDeviceConfig"}) {
        SCOPED_TRACE(type);
        EditQueue q;
        fill(q);
        auto sent = std::async(std::launch::async, [&] { EXPECT_TRUE(q.Send({"modbus", type, "new"})); });
        EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout);
        EXPECT_EQ(q.TryTake()->Code, "0");
        sent.get();
        EXPECT_EQ(drain(q), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "new"}));
    }
}

// A closed queue refuses orders: the sender waiting for room learns it when the queue closes,
// and so does every later one until the queue is opened again.
TEST(EditQueue, ClosedQueueRefusesWaitingAndLaterOrders) {
    EditQueue q;
    fill(q);
    auto waiting = std::async(std::launch::async, [&] { return q.Send({"modbus", "startPi", "new"}); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    q.Close();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto refused = waiting.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Closed);
    auto later = q.Send({"", "refreshDeviceConfig", "d"});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind, ErrorKind::Closed);
    EXPECT_EQ(q.Size(), 0u);

    q.Reopen();
    EXPECT_TRUE(q.Send({"modbus", "stopPi", "A"}));
    EXPECT_EQ(drain(q), std::vector<std::string>{"A"});
}

// Whether Send returned without the monitor taking an order; a sender left waiting is freed.
bool sendsAtOnce(EditQueue& q, TaskEdit order) {
    auto sent = std::async(std::launch::async, [&q, order] { EXPECT_TRUE(q.Send(order)); });
    if (sent.wait_for(10s) == std::future_status::ready) return true;
    (void)q.TryTake();
    return false;
}

std::vector<std::string> render(EditQueue& q) {
    std::vector<std::string> out;
    while (auto o = q.TryTake()) out.push_back(o->Protocol + " " + o->Type + " " + o->Code);
    return out;
}

// A later order takes out the waiting ones it makes moot; nothing else leaves the queue.
TEST(EditQueue, LaterOrderTakesOutTheWaitingOnesItMakesMoot) {
    struct Case {
        std::string_view name;
        std::vector<TaskEdit> waiting;
        TaskEdit sent;
        std::vector<std::string> want;
    };
    const TaskEdit startA{"modbus", "startPi", "A"}, stopA{"modbus", "stopPi", "A"}, restartA{"modbus", "restartPi", "A"};
    const TaskEdit refreshA{"", "refreshDeviceConfig", "A"}, refreshD{"", "refreshDeviceConfig", "D"};
    const Case cases[] = {
        {"a stop ends every order of that instance", {startA, restartA, {"modbus", "stopPi", "B"}, stopA}, stopA,
         {"modbus stopPi B", "modbus stopPi A"}},
        {"a restart likewise", {stopA, startA, refreshD}, restartA, {" refreshDeviceConfig D", "modbus restartPi A"}},
        {"a start after a start", {startA, refreshD}, startA, {" refreshDeviceConfig D", "modbus startPi A"}},
        {"a start after a stop restarts: both stay", {stopA}, startA, {"modbus stopPi A", "modbus startPi A"}},
        {"a stop after that still wins", {stopA, startA}, stopA, {"modbus stopPi A"}},
        {"another word is another instance", {{"snmp", "startPi", "A"}}, stopA, {"snmp startPi A", "modbus stopPi A"}},
        {"a refresh is absorbed by the waiting one", {refreshD, stopA}, refreshD,
         {" refreshDeviceConfig D", "modbus stopPi A"}},
        {"a refresh and an instance order of one code are unrelated", {startA}, refreshA,
         {"modbus startPi A", " refreshDeviceConfig A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EditQueue q;
        for (const auto& o : c.waiting) q.Put(o);
        EXPECT_TRUE(q.Send(c.sent));
        EXPECT_EQ(render(q), c.want);
    }

    // On a full queue, a moot order makes the room and an absorbed refresh needs none: the
    // sender does not wait.
    EditQueue q;
    fill(q);
    EXPECT_TRUE(sendsAtOnce(q, {"modbus", "restartPi", "3"}));
    EXPECT_EQ(q.TryTake()->Code, "0");
    EXPECT_TRUE(sendsAtOnce(q, {"", "refreshDeviceConfig", "d"}));
    EXPECT_TRUE(sendsAtOnce(q, {"", "refreshDeviceConfig", "d"}));
    auto got = render(q);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got.front(), "modbus stopPi 1");
    EXPECT_EQ(got[8], "modbus restartPi 3");
    EXPECT_EQ(got.back(), " refreshDeviceConfig d");
}

TEST(EditQueue, OrdersLeaveInTheOrderTheyCame) {
    EditQueue q;
    EXPECT_FALSE(q.TryTake());
    EXPECT_TRUE(q.Send({"", "refreshDeviceConfig", "d"}));
    EXPECT_TRUE(q.Send({"snmp", "startPi", "s"}));
    EXPECT_TRUE(q.Send({"modbus", "restartPi", "m"}));
    EXPECT_EQ(q.Size(), 3u);
    auto first = q.TryTake();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Type, "refreshDeviceConfig");
    EXPECT_EQ(drain(q), (std::vector<std::string>{"s", "m"}));
}

// The monitor's wait on an empty queue ends with the next order, of either kind, long before
// its limit; without one it ends at the limit.
TEST(EditQueue, WaitForOrderEndsWithTheNextOrder) {
    for (const char* type : {"startPi", "stopPi"}) {
        SCOPED_TRACE(type);
        EditQueue q;
        auto waited = std::async(std::launch::async, [&] { q.WaitForOrder(10min); });
        EXPECT_TRUE(q.Send({"modbus", type, "A"}));
        ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(q.TryTake()->Code, "A");
    }
    EditQueue empty;
    empty.WaitForOrder(10ms);
    EXPECT_FALSE(empty.TryTake());
}

}  // namespace
}  // namespace ranvex::task
