/*
 * Checks that devices of one model share a single immutable list of points, and that plans derived
 * from such a list are shared too. Sharing is shown by comparing addresses, and
 * SharedPointRowsCount tells how many distinct lists of a model are still alive. Lists and plans
 * live only as long as someone holds them, so the tests keep or reset pointers on purpose before
 * they count. One test runs reader threads against repeated refreshes.
 */
#include "protocol/base/point_rows.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/base/base_device.h"
#include "protocol/base/testing/fake_device.h"
#include "protocol/base/testing/fake_stores.h"

namespace ranvex::protocol::base {
namespace {

using namespace std::chrono;
using testing::FakeDevice;
using testing::FakeStores;
using testing::MakePoint;

// Each test names models of its own: the shared lists are process-wide.
base::Device modelDevice(std::string code, std::string model) {
    auto d = testing::MakeDevice(std::move(code));
    d.ModelCode = std::move(model);
    return d;
}

// Builds one point per code, all with the same name and model code. Two calls with equal arguments
// give equal but separate rows, which is what the sharing has to merge.
PointRows rowsOf(std::string model, std::initializer_list<const char*> codes, std::string name = "Temp") {
    PointRows rows;
    for (const char* c : codes) {
        auto p = MakePoint(c, name);
        p.ModelCode = model;
        rows.push_back(std::move(p));
    }
    return rows;
}

// A threshold of type "3" ends up as value-change settings on the point with the same code:
// UseValueChange turns true and VcLevel takes the level given here.
base::AlarmThreshold vcThreshold(std::string point, std::string level) {
    base::AlarmThreshold t;
    t.PointCode = std::move(point);
    t.Type = "3";
    t.StatusLevel = std::move(level);
    return t;
}

TEST(PointRows, DevicesOfOneModelHoldOneCopy) {
    auto a = std::make_shared<FakeDevice>("pi", modelDevice("a", "share-m1"), 1000, rowsOf("share-m1", {"p1", "p2"}));
    auto b = std::make_shared<FakeDevice>("pi", modelDevice("b", "share-m1"), 1000, rowsOf("share-m1", {"p1", "p2"}));
    // Addresses are compared because separate copies with equal content would pass a comparison by
    // value.
    EXPECT_EQ(a->Points().get(), b->Points().get());
    EXPECT_EQ(SharedPointRowsCount("share-m1"), 1u);

    // Rows that differ in any field are a list of their own, also within the model.
    auto renamed = rowsOf("share-m1", {"p1", "p2"});
    renamed[1].Unit = "kW";
    auto c = std::make_shared<FakeDevice>("pi", modelDevice("c", "share-m1"), 1000, renamed);
    EXPECT_NE(c->Points().get(), a->Points().get());
    EXPECT_EQ(c->Points()->at(1).Unit, "kW");
    EXPECT_EQ(SharedPointRowsCount("share-m1"), 2u);

    // Another model, or a device without one (its own points), shares nothing.
    auto other = std::make_shared<FakeDevice>("pi", modelDevice("d", "share-m2"), 1000, rowsOf("share-m1", {"p1", "p2"}));
    // The rows still carry a model code here; it is the device's own empty ModelCode that keeps
    // its list out of the sharing.
    auto own = std::make_shared<FakeDevice>("pi", modelDevice("e", ""), 1000, rowsOf("share-m1", {"p1", "p2"}));
    EXPECT_NE(other->Points().get(), a->Points().get());
    EXPECT_NE(own->Points().get(), a->Points().get());
    EXPECT_EQ(SharedPointRowsCount(""), 0u);

    // A list lives while a device or a reader holds it.
    auto snapshot = a->Points();
    a.reset();
    b.reset();
    // Two lists remain: the first one through the snapshot alone, and the renamed one through c.
    EXPECT_EQ(SharedPointRowsCount("share-m1"), 2u);
    EXPECT_EQ(snapshot->at(0).Code, "p1");
    snapshot.reset();
    EXPECT_EQ(SharedPointRowsCount("share-m1"), 1u);
    c.reset();
    EXPECT_EQ(SharedPointRowsCount("share-m1"), 0u);
}

// Adding the settings changes the rows, so each device moves from the plain list to one with
// settings. Devices that arrive at equal rows must meet again on one list instead of each keeping
// its own.
TEST(PointRows, ValueChangeSettingsOfTheModelAreSharedToo) {
    FakeStores stores;
    stores.thresholds = {vcThreshold("p2", "6")};
    std::vector<std::shared_ptr<FakeDevice>> devices;
    for (const char* code : {"a", "b", "c"}) {
        auto d = std::make_shared<FakeDevice>("pi", modelDevice(code, "share-vc"), 1000, rowsOf("share-vc", {"p1", "p2"}));
        d->SetStores(stores.Bind());
        // Runs per device after its stores are bound, since the thresholds come from there.
        ASSERT_TRUE(d->InitDeviceThresholds("share-vc", code).has_value());
        devices.push_back(std::move(d));
    }
    for (const auto& d : devices) {
        EXPECT_EQ(d->Points().get(), devices[0]->Points().get());
        EXPECT_FALSE(d->Points()->at(0).UseValueChange);
        EXPECT_TRUE(d->Points()->at(1).UseValueChange);
        EXPECT_EQ(d->Points()->at(1).VcLevel, "6");
    }
    EXPECT_EQ(SharedPointRowsCount("share-vc"), 1u);  // the rows without the settings are gone
}

TEST(PointRows, ARefreshSwapsTheDevicesListAsAWhole) {
    FakeStores stores;
    auto a = std::make_shared<FakeDevice>("pi", modelDevice("a", "share-rf"), 1000, rowsOf("share-rf", {"p1", "p2"}));
    auto b = std::make_shared<FakeDevice>("pi", modelDevice("b", "share-rf"), 1000, rowsOf("share-rf", {"p1", "p2"}));
    for (auto* d : {a.get(), b.get()}) d->SetStores(stores.Bind());
    // Holds the old list across the refresh, both to inspect it afterwards and to keep it counted.
    const auto before = a->Points();
    // The refresh reads the device, its points and its thresholds from the stores, so all three
    // are set before UpdateConfig.
    stores.device = modelDevice("a", "share-rf");
    stores.points = rowsOf("share-rf", {"p1", "p2", "p3"}, "Pressure");
    stores.thresholds = {vcThreshold("p3", "2")};

    int after = 0;
    a->UpdateConfig({}, [&] { ++after; });
    // The callback has already run when UpdateConfig returns, so the new list can be checked
    // without waiting.
    ASSERT_EQ(after, 1);
    ASSERT_EQ(a->Points()->size(), 3u);
    EXPECT_EQ(a->Points()->at(2).Name, "Pressure");
    EXPECT_TRUE(a->Points()->at(2).UseValueChange);
    // The other device keeps the old list until its own refresh; the reader's snapshot stays whole.
    EXPECT_EQ(b->Points().get(), before.get());
    EXPECT_EQ(before->size(), 2u);
    EXPECT_EQ(before->at(0).Name, "Temp");
    // One is the old list, held by b and the snapshot; the other is the new list, held by a.
    EXPECT_EQ(SharedPointRowsCount("share-rf"), 2u);

    stores.device = modelDevice("b", "share-rf");
    b->UpdateConfig({}, [&] { ++after; });
    ASSERT_EQ(after, 2);
    // b loads rows equal to those a already holds and joins that list instead of publishing a
    // third.
    EXPECT_EQ(b->Points().get(), a->Points().get());
    EXPECT_EQ(SharedPointRowsCount("share-rf"), 2u);  // `before` still holds the old list
    const PointRows* const old = before.get();
    EXPECT_NE(a->Points().get(), old);
    // A refresh that brings equal rows back keeps the list the device holds.
    const auto current = a->Points();
    a->UpdateConfig({}, {});
    EXPECT_EQ(a->Points().get(), current.get());
}

// Readers take the list while refreshes publish lists of two different shapes, each with
// value-change settings from its thresholds: a reader sees one whole list or the other.
TEST(PointRows, AReaderDuringRefreshesSeesAWholeList) {
    FakeStores stores;
    auto dev = std::make_shared<FakeDevice>("pi", modelDevice("a", "share-race"), 1000,
                                            rowsOf("share-race", {"p1", "p2"}, "g0"));
    dev->SetStores(stores.Bind());
    ASSERT_TRUE(dev->InitDeviceThresholds("share-race", "a").has_value());  // no thresholds yet
    stores.device = modelDevice("a", "share-race");

    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, seen{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // One pointer is taken per pass and used for every check below; a second call to
                // Points() could return a newer list and make a whole one look torn.
                auto rows = dev->Points();
                const std::string gen = rows->front().Name;
                // Name and size are tied together: g0 has 2 rows, g1 has 3 and g2 has 4. A mix of
                // two generations breaks the size or the name check.
                bool whole = gen == "g0" ? rows->size() == 2 : gen == "g1" ? rows->size() == 3 : rows->size() == 4;
                for (const auto& p : *rows) {
                    // Only g0 was published without thresholds, so in g1 and g2 a row lacking its
                    // settings also counts as torn.
                    whole = whole && p.Name == gen && (gen == "g0" || p.UseValueChange);
                }
                if (!whole) ++torn;
                ++seen;
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        const bool odd = i % 2 == 1;
        auto next = odd ? rowsOf("share-race", {"p1", "p2", "p3"}, "g1") : rowsOf("share-race", {"p1", "p2", "p3", "p4"}, "g2");
        // Built before the rows are moved into the stores, with one threshold for each point of
        // this generation.
        std::vector<base::AlarmThreshold> th;
        for (const auto& p : next) th.push_back(vcThreshold(p.Code, "1"));
        {
            std::lock_guard lock(stores.mu);
            stores.points = std::move(next);
            stores.thresholds = std::move(th);
        }
        dev->UpdateConfig({}, {});
        ASSERT_EQ(dev->Points()->front().Name, odd ? "g1" : "g2");
    }
    done = true;
    // The counters are read only after the join, when no reader can still change them.
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    // Without at least one pass by a reader, a torn count of zero would prove nothing.
    EXPECT_GT(seen.load(), 0);
}

// The cache finds a plan by the address of the list and the variant number, not by the content of
// the rows. The build counter shows which calls were answered from the cache.
TEST(RowsPlanCache, OnePlanPerRowsAndVariantWhileAnyoneHoldsIt) {
    RowsPlanCache<std::vector<std::string>> cache;
    int builds = 0;
    auto build = [&](const PointRows& rows) {
        ++builds;
        std::vector<std::string> codes;
        for (const auto& p : rows) codes.push_back(p.Code);
        return codes;
    };
    auto rows = SharePointRows("plan-m1", rowsOf("plan-m1", {"x", "y"}));
    auto first = cache.Get(rows, 0, build);
    // The equal rows resolve to the list that rows still holds, so the lookup hits and build does
    // not run.
    auto again = cache.Get(SharePointRows("plan-m1", rowsOf("plan-m1", {"x", "y"})), 0, build);
    EXPECT_EQ(first.get(), again.get());
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(*first, (std::vector<std::string>{"x", "y"}));

    // Another variant, or another list with equal content but not shared, is built anew.
    auto variant = cache.Get(rows, 7, build);
    // Copying the rows directly goes around SharePointRows, giving equal content at a new address.
    auto unshared = cache.Get(std::make_shared<const PointRows>(*rows), 0, build);
    EXPECT_EQ(builds, 3);
    EXPECT_NE(variant.get(), first.get());
    EXPECT_NE(unshared.get(), first.get());

    // A plan nobody holds is built again.
    first.reset();
    // Both pointers refer to the same plan, so both must go before it is dropped. The list itself
    // stays held by rows, so the next lookup uses the same key and still has to build: the count
    // goes from 3 to 4.
    again.reset();
    auto rebuilt = cache.Get(rows, 0, build);
    EXPECT_EQ(builds, 4);
    EXPECT_EQ(*rebuilt, (std::vector<std::string>{"x", "y"}));
}

// Each round leaves behind an entry whose list and plan are both gone. Nothing asks the cache to
// clean up, so a size below 64 after 1000 rounds shows that Get itself removes dead entries.
TEST(RowsPlanCache, DroppedPlansArePrunedAsTheCacheGrows) {
    RowsPlanCache<int> cache;
    auto build = [](const PointRows& rows) { return static_cast<int>(rows.size()); };
    for (int i = 0; i < 1000; ++i) {
        auto rows = std::make_shared<const PointRows>(rowsOf("", {"a"}));
        EXPECT_EQ(*cache.Get(rows, 0, build), 1);
    }
    EXPECT_LT(cache.Size(), 64u);
}

}  // namespace
}  // namespace ranvex::protocol::base
