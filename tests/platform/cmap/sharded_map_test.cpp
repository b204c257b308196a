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
    EXPECT_FALSE(m.SetIfAbsent("a", 3));
    EXPECT_TRUE(m.SetIfAbsent("b", 4));
    EXPECT_EQ(m.Get("a"), 2);
    EXPECT_TRUE(m.Has("b"));
    EXPECT_EQ(m.Count(), 2u);

    auto items = m.Items();
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<std::pair<std::string, int>>{{"a", 2}, {"b", 4}}));

    m.Remove("a");
    m.Remove("missing");
    EXPECT_FALSE(m.Has("a"));
    m.Clear();
    EXPECT_EQ(m.Count(), 0u);
}

TEST(ShardedMap, RemoveIfOnlyWhenSameObject) {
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
    EXPECT_FALSE(m.RemoveIf("dev", [](const auto&) { return true; }));
}

TEST(ShardedMap, ConcurrentWritersAndReaders) {
    ShardedMap<int> m;
    constexpr int kThreads = 8, kKeys = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < kKeys; ++i) {
                std::string k = "k" + std::to_string(i);
                // Every thread races for every key; exactly one SetIfAbsent wins each.
                m.SetIfAbsent(k, t);
                EXPECT_TRUE(m.Has(k));
                if (i % 200 == 0) (void)m.Items().size();
                if (i % 2 == 0) m.Set("t" + std::to_string(t) + "/" + k, i);
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(m.Count(), static_cast<std::size_t>(kKeys + kThreads * kKeys / 2));
    for (int i = 0; i < kKeys; ++i) {
        auto v = m.Get("k" + std::to_string(i));
        ASSERT_TRUE(v);
        EXPECT_TRUE(*v >= 0 && *v < kThreads);
    }
}

}  // namespace
