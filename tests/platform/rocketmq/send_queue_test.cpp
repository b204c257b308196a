// The send queue alone, on a fake send: which message a full queue drops as sends and drops
// change what each key has waiting, and the end of its waits by a deadline.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rocketmq/producer_fixture.h"
#include "platform/rocketmq/send_queue.h"
#include "support/wait_for.h"

namespace ranvex::platform::rocketmq {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFullLine = "send queue full, messages dropped from the largest backlogs";

// One message: its name (also its body, before the padding) and key.
struct Pushed {
    std::string name, key;
    std::size_t pad = 0;  // body bytes after the name
};

// One send may be under way. `first` is pushed before the start, so that it goes as one batch
// and stays under way; `then` is pushed after, against a bound of maxMessages waiting. Each
// plain message costs 196 bytes, one padded by p 196 + p. What was dropped is what neither
// went nor waits at the end.
TEST(SendQueue, FullQueueWeighsEachKeyByWhatItHasWaitingNow) {
    struct Case {
        const char* name;
        std::vector<Pushed> first, then;
        std::size_t maxMessages;
        std::vector<std::string> wantDropped;
        int wantFromSurplus;
    };
    const Case cases[] = {
        // a waits 392 bytes once its 4,392 went, b 1,488
        {"a send takes its bytes off its key",
         {{"a0", "a", 2000}, {"a1", "a", 2000}},
         {{"a2", "a"}, {"a3", "a"}, {"b0", "b", 300}, {"b1", "b", 300}, {"b2", "b", 300}, {"c0", "c"}},
         5, {"b1"}, 1},
        // a waits 1,984 bytes, b 1,788; a's first drop leaves it 1,488
        {"a drop takes its bytes off its key",
         {{"x0", "x"}},
         {{"a0", "a", 300}, {"a1", "a", 300}, {"a2", "a", 300}, {"a3", "a", 300},
          {"b0", "b", 400}, {"b1", "b", 400}, {"b2", "b", 400}, {"c0", "c"}, {"c1", "c"}},
         7, {"a1", "b1"}, 2},
        {"of equal keys the one whose surplus is oldest",
         {{"x0", "x"}},
         {{"a0", "a"}, {"b0", "b"}, {"b1", "b"}, {"a1", "a"}, {"c0", "c"}},
         4, {"b1"}, 1},
        {"no key with more than its next: the oldest of all",
         {{"x0", "x"}},
         {{"a0", "a"}, {"b0", "b"}, {"c0", "c"}},
         2, {"a0"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedClientLog logs;
        HeldSends held;
        SendQueue q({.maxMessages = c.maxMessages, .maxInFlight = 1, .inFlightWhileFailing = 1}, held.Fn());
        ReleaseHeld release{q, held};
        const auto push = [&](const Pushed& m) {
            ASSERT_TRUE(q.Push(Message{"T", m.name + std::string(m.pad, ' '), {}}, m.key, nullptr));
        };
        for (const auto& m : c.first) push(m);
        ASSERT_TRUE(q.Start());
        ASSERT_TRUE(ranvex::testing::WaitFor([&] { return held.Count() == 1; }, 10s));
        for (const auto& m : c.then) push(m);

        std::set<std::string> left;
        for (const auto& m : q.HandOver(nullptr, nullptr)) left.insert(m.msg.body.substr(0, m.msg.body.find(' ')));
        {
            std::lock_guard lock(held.mu);
            ASSERT_EQ(held.started.size(), 1u);
            for (std::size_t at = 0, plus = 0; plus != std::string::npos; at = plus + 1) {
                plus = held.started[0].first.find('+', at);
                left.insert(held.started[0].first.substr(at, plus - at));
            }
        }
        std::vector<std::string> dropped;
        for (const auto& list : {c.first, c.then}) {
            for (const auto& m : list) {
                if (!left.contains(m.name)) dropped.push_back(m.name);
            }
        }
        EXPECT_EQ(dropped, c.wantDropped);
        EXPECT_EQ(q.Dropped(), c.wantDropped.size());
        // The hand-over logs what was not logged yet.
        int fromSurplus = 0;
        for (int n : logs.log->Dropped(kFullLine, "fromSurplus")) fromSurplus += n;
        EXPECT_EQ(fromSurplus, c.wantFromSurplus);
    }
}

// Whether the thread sleeps in the kernel, as it does waiting on a condition variable.
bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name = text.rfind(')');  // the state follows the name in parentheses
    return name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'S';
}

// A wait with a far deadline, already waiting while a send is held, returns once EndWaitsBy's
// deadline has passed, not at its own.
TEST(SendQueue, EndWaitsByEndsTheWaitsUnderWay) {
    struct Case {
        const char* name;
        bool (SendQueue::*wait)(std::chrono::steady_clock::time_point);
    };
    const Case cases[] = {{"WaitIdle", &SendQueue::WaitIdle}, {"WaitSendsEnded", &SendQueue::WaitSendsEnded}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldSends held;
        SendQueue q({}, held.Fn());
        std::atomic<pid_t> waiter{0};
        std::future<bool> waited;  // ended before the queue, after release lets the wait end
        ReleaseHeld release{q, held};
        ASSERT_TRUE(q.Start());
        ASSERT_TRUE(q.Push(Message{"T", "k0", {}}, "k", nullptr));
        ASSERT_TRUE(ranvex::testing::WaitFor([&] { return held.Count() == 1; }, 10s));
        waited = std::async(std::launch::async, [&] {
            waiter = gettid();
            return (q.*c.wait)(std::chrono::steady_clock::now() + 1h);
        });
        ASSERT_TRUE(ranvex::testing::WaitFor([&] { return waiter != 0 && sleeping(waiter); }, 10s));
        q.EndWaitsBy(std::chrono::steady_clock::now() + 50ms);
        ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
        EXPECT_FALSE(waited.get());
    }
}

}  // namespace
}  // namespace ranvex::platform::rocketmq
