/*
 * Checks the map through its public calls: single-key reads and writes, removal under a condition,
 * a race between threads, and a batch update measured against the same updates made singly.
 * Items() is sorted before each comparison, so no test depends on the order in which entries come
 * out.
 */
#include "platform/cmap/sharded_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ranvex::platform::cmap::ShardedMap;

TEST(ShardedMap, Basics) {
    ShardedMap<int> m;
    EXPECT_FALSE(m.Get("a"));
    m.Set("a", 1);
    m.Set("a", 2);
    EXPECT_EQ(m.Get("a"), 2);
    // The key exists, so the call must report false and leave the 2 in place, which the later Get
    // confirms.
    EXPECT_FALSE(m.SetIfAbsent("a", 3));
    EXPECT_TRUE(m.SetIfAbsent("b", 4));
    EXPECT_EQ(m.Get("a"), 2);
    EXPECT_TRUE(m.Has("b"));
    EXPECT_EQ(m.Count(), 2u);

    auto items = m.Items();
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<std::pair<std::string, int>>{{"a", 2}, {"b", 4}}));

    m.Remove("a");
    // Removing a missing key must be harmless.
    m.Remove("missing");
    EXPECT_FALSE(m.Has("a"));
    m.Clear();
    EXPECT_EQ(m.Count(), 0u);
}

TEST(ShardedMap, RemoveIfOnlyWhenSameObject) {
    // Shared pointers compare by address, so the predicates below test for the same object, not
    // for an equal number.
    ShardedMap<std::shared_ptr<int>> m;
    auto old = std::make_shared<int>(1);
    auto replacement = std::make_shared<int>(2);
    m.Set("dev", old);
    m.Set("dev", replacement);
    // A stale owner must not remove the entry that replaced it.
    EXPECT_FALSE(m.RemoveIf("dev", [&](const auto& v) { return v == old; }));
    EXPECT_EQ(m.Get("dev"), replacement);
    EXPECT_TRUE(m.RemoveIf("dev", [&](const auto& v) { return v == replacement; }));
    EXPECT_FALSE(m.Has("dev"));
    // With the key gone, even a predicate that accepts everything must give false.
    EXPECT_FALSE(m.RemoveIf("dev", [](const auto&) { return true; }));
}

TEST(ShardedMap, ConcurrentWritersAndReaders) {
    ShardedMap<int> m;
    constexpr int kThreads = 8, kKeys = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are running.
        ts.emplace_back([&, t] {
            for (int i = 0; i < kKeys; ++i) {
                std::string k = "k" + std::to_string(i);
                // Every thread races for every key; exactly one SetIfAbsent wins each.
                m.SetIfAbsent(k, t);
                EXPECT_TRUE(m.Has(k));
                // Takes whole listings while other threads are writing; the result itself does not
                // matter.
                if (i % 200 == 0) (void)m.Items().size();
                // The prefix makes these keys private to one thread, so none of them collide.
                if (i % 2 == 0) m.Set("t" + std::to_string(t) + "/" + k, i);
            }
        });
    }
    for (auto& t : ts) t.join();
    // 2000 shared keys plus 8 threads with 1000 private keys each make 10000. A lost write or a
    // doubled key would change the sum.
    EXPECT_EQ(m.Count(), static_cast<std::size_t>(kKeys + kThreads * kKeys / 2));
    for (int i = 0; i < kKeys; ++i) {
        auto v = m.Get("k" + std::to_string(i));
        ASSERT_TRUE(v);
        // The value is the number of the winning thread, so it lies between 0 and 7.
        EXPECT_TRUE(*v >= 0 && *v < kThreads);
    }
}

}  // namespace

// The batch form stores and answers exactly as the same calls one after the other would,
// repeated keys and the empty text (the value of a missing entry) included.
TEST(ShardedMap, SetIfDifferentEachIsTheCallsInARow) {
    const std::vector<std::pair<std::string, std::string>> batch = {
        {"a", "1"}, {"b", ""}, {"a", "1"}, {"c", "x"}, {"a", "2"}, {"kept", "same"}, {"c", "x"}, {"b", "y"},
    };
    // In round 0 the 300 keys hold "old" and each must change; in round 1 they already hold "new"
    // and none may.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ShardedMap<std::string> one, each;
        for (auto* m : {&one, &each}) m->Set("kept", "same");
        for (int k = 0; k < 300; ++k) {  // keys spread over every shard, past the batch kept on the stack
            for (auto* m : {&one, &each}) m->Set("k" + std::to_string(k), round == 0 ? "old" : "new");
        }
        std::vector<std::pair<std::string, std::string>> all = batch;
        for (int k = 0; k < 300; ++k) all.emplace_back("k" + std::to_string(k), "new");
        std::vector<bool> want;
        for (const auto& [k, v] : all) want.push_back(one.SetIfDifferent(k, v));
        // Starts as all false because the callback is expected just for the indexes that changed.
        std::vector<bool> changed(all.size(), false);
        each.SetIfDifferentEach(
            all.size(), [&](std::size_t i) -> const std::string& { return all[i].first; },
            [&](std::size_t i) -> const std::string& { return all[i].second; }, [&](std::size_t i) { changed[i] = true; });
        EXPECT_EQ(changed, want);
        // Equal answers are not enough; the stored contents must agree too.
        auto a = one.Items(), b = each.Items();
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
    }
}
