#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/bacnet/tsm/tsm.h"
#include "internal/bacnet/utsm/manager.h"
#include "support/wait_for.h"

namespace {

using namespace std::chrono_literals;
using ranvex::testing::WaitFor;
using namespace ranvex::internal::bacnet;
using tsm::Clock;
using tsm::Reply;
using tsm::TSM;

std::string err(const auto& r) { return r ? "" : r.error().message; }
btypes::Octets bytesOf(const Reply& r) { return std::get<btypes::Octets>(r); }

TEST(Tsm, IdsComeInFifoOrder) {
    TSM t;
    auto far = Clock::now() + 1s;
    EXPECT_EQ(*t.ID(far), 1);
    EXPECT_EQ(*t.ID(far), 2);
    EXPECT_EQ(*t.ID(far), 3);
    ASSERT_TRUE(t.Put(2));
    ASSERT_TRUE(t.Put(1));
    for (int i = 0; i < 251; ++i) {
        auto id = t.ID(far);
        ASSERT_TRUE(id);
        ASSERT_TRUE(t.Put(*id));
    }
    EXPECT_EQ(*t.ID(far), 2);
    EXPECT_EQ(*t.ID(far), 1);
}

TEST(Tsm, TwentyOpenAtMost) {
    TSM t;
    std::vector<int> open;
    for (int i = 0; i < TSM::kMaxTransactions; ++i) open.push_back(*t.ID(Clock::now() + 1s));
    EXPECT_EQ(err(t.ID(Clock::now() + 100ms)), "no free space: {}");

    auto waiter = std::async(std::launch::async, [&] { return t.ID(Clock::now() + 10s); });
    ASSERT_TRUE(t.Put(open.back()));
    auto got = waiter.get();
    ASSERT_TRUE(got) << err(got);
    EXPECT_EQ(*got, 21);
}

TEST(Tsm, HandOver) {
    TSM t;
    int id = *t.ID(Clock::now() + 1s);

    // An answer that comes before Receive waits in Send and is taken at once.
    auto early = std::async(std::launch::async, [&] { return t.Send(id, btypes::Octets{1}); });
    auto r = t.Receive(id, 5s);
    ASSERT_TRUE(r) << err(r);
    EXPECT_EQ(bytesOf(*r), btypes::Octets{1});
    EXPECT_TRUE(early.get());

    // No answer: a time-out with its duration; a later answer goes to the next try.
    EXPECT_EQ(err(t.Receive(id, 50ms)), "receive timed out (50ms)");
    auto late = std::async(std::launch::async, [&] { return t.Send(id, ranvex::Error("class x")); });
    auto second = t.Receive(id, 5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<ranvex::Error>(*second).message, "class x");
    EXPECT_TRUE(late.get());

    // A copy nobody takes is dropped when the transaction ends.
    auto stray = std::async(std::launch::async, [&] { return t.Send(id, btypes::Octets{2}); });
    std::this_thread::yield();
    ASSERT_TRUE(t.Put(id));
    EXPECT_EQ(err(stray.get()), "id 1 is not receiving");

    EXPECT_EQ(err(t.Send(9, btypes::Octets{})), "id 9 is not receiving");
    EXPECT_EQ(err(t.Receive(9, 1ms)), "id 9 is not sending");
    EXPECT_EQ(err(t.Put(9)), "id 9 does not exist in the transactions");
    EXPECT_EQ(err(t.Put(id)), "id 1 does not exist in the transactions");
}

// The transaction is bound from the moment its id is handed out: an answer
// from another host (or for another service) that arrives before the request
// is sent is refused, queued or waiting.
TEST(Tsm, AnswersOnlyFromThePeerAndServiceAsked) {
    TSM t;
    tsm::Peer device{{10, 0, 0, 2, 0xBA, 0xC1}, 14};
    int id = *t.ID(Clock::now() + 1s, device);
    const tsm::Peer otherHost{{10, 0, 0, 3, 0xBA, 0xC1}, 14}, otherPort{{10, 0, 0, 2, 0xBA, 0xC2}, 14};
    for (const auto& stranger : {otherHost, otherPort}) {
        EXPECT_EQ(err(t.Offer(id, stranger, btypes::Octets{9})), "id 1 does not expect this answer");
        EXPECT_EQ(err(t.Send(id, stranger, btypes::Octets{9})), "id 1 does not expect this answer");
    }
    EXPECT_EQ(err(t.Send(id, tsm::Peer{device.mac, 15}, btypes::Octets{9})), "id 1 does not expect this answer");
    // An abort names no service: from the device it is taken.
    ASSERT_TRUE(t.Offer(id, tsm::Peer{device.mac, std::nullopt}, btypes::Octets{8}));
    ASSERT_TRUE(t.Receive(id, 5s));
    auto good = std::async(std::launch::async, [&] { return t.Send(id, device, btypes::Octets{7}); });
    auto r = t.Receive(id, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(bytesOf(*r), btypes::Octets{7});
    EXPECT_TRUE(good.get());
}

// Twenty requesters and their answering threads share one TSM; every answer
// reaches the requester of its id.
TEST(Tsm, TwentyCallsInFlight) {
    TSM t;
    std::atomic<int> delivered{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 20; ++c) {
        callers.emplace_back([&, c] {
            for (int round = 0; round < 25; ++round) {
                auto id = t.ID(Clock::now() + 10s);
                ASSERT_TRUE(id);
                std::uint8_t tag = static_cast<std::uint8_t>(c * 25 + round);
                std::thread answer([&t, id = *id, tag] { t.Send(id, btypes::Octets{tag}); });
                auto r = t.Receive(*id, 10s);
                ASSERT_TRUE(r);
                EXPECT_EQ(bytesOf(*r), btypes::Octets{tag});
                ASSERT_TRUE(t.Put(*id));
                answer.join();
                ++delivered;
            }
        });
    }
    for (auto& th : callers) th.join();
    EXPECT_EQ(delivered.load(), 500);
}

using Manager = utsm::Manager<int>;

std::unique_ptr<Manager> scaledManager(Clock::duration last, Clock::duration overall) {
    return std::make_unique<Manager>(std::vector<Manager::ManagerOption>{
        Manager::DefaultSubscriberTimeout(overall), Manager::DefaultSubscriberLastReceivedTimeout(last)});
}

TEST(Utsm, WindowFollowsTheLastValue) {
    auto m = scaledManager(400ms, 5s);
    auto start = Clock::now();
    EXPECT_TRUE(m->Subscribe(1, 100).empty());
    EXPECT_GE(Clock::now() - start, 400ms);

    // Values 100 ms apart in a window far wider than any scheduling delay: it
    // closes no sooner than a window after the last value.
    auto follow = scaledManager(2s, 20s);
    Clock::time_point lastAt;
    std::thread pub([&] {
        ASSERT_TRUE(WaitFor([&] { return follow->Subscribers() >= 1; }, 10s, 1ms));
        for (int i = 1; i <= 3; ++i) {
            std::this_thread::sleep_for(100ms);
            lastAt = Clock::now();
            follow->Publish(5, i);
        }
    });
    auto got = follow->Subscribe(1, 100);
    auto end = Clock::now();
    pub.join();
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_GE(end - lastAt, 2s);
}

// The time-outs count from the request's end: a request slower than both (a
// loaded machine) still gets the answer that came as it went out.
TEST(Utsm, WindowOpensOnceTheRequestIsOut) {
    auto m = scaledManager(50ms, 100ms);
    auto got = m->Subscribe(1, 100, {}, [&] {
        std::this_thread::sleep_for(300ms);
        m->Publish(5, 1);
    });
    EXPECT_EQ(got, std::vector<int>{1});
    EXPECT_EQ(m->Subscribers(), 0u);
}

TEST(Utsm, OverallTimeoutBoundsACollection) {
    // Values every 20 ms keep the last-received window open: only the overall one ends it.
    auto m = scaledManager(20s, 600ms);
    std::atomic<bool> stop{false};
    std::thread pub([&] {
        while (!stop) {
            m->Publish(7, 1);
            std::this_thread::sleep_for(20ms);
        }
    });
    auto start = Clock::now();
    auto got = m->Subscribe(1, 10);
    auto took = Clock::now() - start;
    stop = true;
    pub.join();
    EXPECT_FALSE(got.empty());
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 20s);
}

TEST(Utsm, RangesAndSeveralSubscribers) {
    auto m = scaledManager(2s, 5s);
    auto a = std::async(std::launch::async, [&] { return m->Subscribe(1, 10); });
    auto b = std::async(std::launch::async, [&] { return m->Subscribe(5, 20); });
    auto wide = std::async(std::launch::async, [&] { return m->Subscribe(1, 100); });
    ASSERT_TRUE(WaitFor([&] { return m->Subscribers() >= 3; }, 10s, 1ms));
    for (int key : {0, 1, 7, 100, 101}) m->Publish(key, key);
    EXPECT_EQ(a.get(), (std::vector<int>{1, 7}));
    EXPECT_EQ(b.get(), (std::vector<int>{7}));
    EXPECT_EQ(wide.get(), (std::vector<int>{1, 7, 100}));
}

// A burst while the collector returns: each value is taken or dropped, no
// Publish stays blocked, and a later collection still works.
TEST(Utsm, BurstNeverLeavesAPublisherWaiting) {
    auto m = scaledManager(30ms, 100ms);
    for (int round = 0; round < 5; ++round) {
        auto sub = std::async(std::launch::async, [&] { return m->Subscribe(1, 10); });
        std::vector<std::thread> pubs;
        for (int p = 0; p < 8; ++p) {
            pubs.emplace_back([&] {
                for (int i = 0; i < 50; ++i) m->Publish(3, i);
            });
        }
        for (auto& th : pubs) th.join();  // would hang if a Publish waited forever
        EXPECT_LE(sub.get().size(), 400u);
    }
    EXPECT_EQ(m->Subscribe(1, 10, {}, [&] { m->Publish(4, 4); }), std::vector<int>{4});
}

}  // namespace
