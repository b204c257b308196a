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

TEST(EditQueue, FullQueueMakesAStartWaitAndTheOtherOrdersDropTheOldest) {
    struct Case {
        const char* type;
        bool waits;
    };
    for (const Case c : {Case{"startPi", true}, Case{"stopPi", false}, Case{"restartPi", false},
                         Case{"refreshDeviceConfig", false}}) {
        SCOPED_TRACE(c.type);
        EditQueue q;
        fill(q);
        auto sent = std::async(std::launch::async, [&] { q.Send({"modbus", c.type, "new"}); });
        if (c.waits) {
            EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout);
            EXPECT_EQ(q.TryTake()->Code, "0");
            sent.get();
            EXPECT_EQ(drain(q), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "new"}));
        } else {
            sent.get();
            EXPECT_EQ(drain(q), (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "new"}));
        }
    }
}

TEST(EditQueue, OrdersLeaveInTheOrderTheyCame) {
    EditQueue q;
    EXPECT_FALSE(q.TryTake());
    q.Send({"", "refreshDeviceConfig", "d"});
    q.Send({"snmp", "startPi", "s"});
    q.Send({"modbus", "restartPi", "m"});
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
        q.Send({"modbus", type, "A"});
        ASSERT_EQ(waited.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(q.TryTake()->Code, "A");
    }
    EditQueue empty;
    empty.WaitForOrder(10ms);
    EXPECT_FALSE(empty.TryTake());
}

}  // namespace
}  // namespace ranvex::task
