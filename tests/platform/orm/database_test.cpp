#include "platform/orm/database.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "models/config/device_model.h"
#include "service/test_support.h"
#include "support/wait_for.h"

namespace ranvex {
namespace {

namespace orm = platform::orm;
using models::config::DeviceModel;
using testing::Shell;
using testing::ShellQuote;
using testing::TempDir;

std::shared_ptr<orm::Database> open(const std::string& path, int maxOpen = 100, int maxIdle = 10) {
    orm::Options o;
    o.path = path;
    o.maxOpen = maxOpen;
    o.maxIdle = maxIdle;
    auto db = orm::Database::Open(o);
    EXPECT_TRUE(db) << db.error().message;
    EXPECT_TRUE((*db)->Migrate({&DeviceModel::Schema().info}));
    return *db;
}

Result<void> addModel(orm::Database& db, const std::string& code) {
    DeviceModel m;
    m.Code = code;
    return db.Write([&](orm::Session& s) { return s.Insert(m); });
}

using ranvex::testing::WaitFor;

// Holds an exclusive lock on the file from the sqlite3 CLI for `seconds`.
std::thread holdLock(const std::string& file, const std::string& ready, int seconds) {
    std::string script = "BEGIN EXCLUSIVE;\nINSERT INTO device_model (name, code, protocol) VALUES ('', 'cli', '');\n"
                         ".shell touch " + ready + "\n.shell sleep " + std::to_string(seconds) + "\nCOMMIT;\n";
    return std::thread([=] { Shell("printf %s " + ShellQuote(script) + " | sqlite3 " + ShellQuote(file)); });
}

TEST(OrmLock, WriteWaitsForALockHeldTwoSecondsAndFailsAfterSix) {
    struct Case {
        int seconds;
        bool ok;
    };
    for (auto c : {Case{2, true}, Case{6, false}}) {
        SCOPED_TRACE(c.seconds);
        TempDir dir;
        auto db = open(dir.path + "/lock.db");
        std::string ready = dir.path + "/ready";
        auto cli = holdLock(dir.path + "/lock.db", ready, c.seconds);
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(10)));
        auto r = addModel(*db, "ours");
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r) {
            EXPECT_EQ(r.error().kind, ErrorKind::Busy);
            EXPECT_NE(r.error().message.find("database is locked"), std::string::npos) << r.error().message;
        }
        cli.join();
        auto rows = db->Read([](orm::Session& s) { return s.Find<DeviceModel>(); });
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), c.ok ? 2u : 1u);
    }
}

TEST(OrmConcurrency, ReadThenWriteTransactionsDoNotDeadlock) {
    TempDir dir;
    auto db = open(dir.path + "/c.db");
    constexpr int kThreads = 12, kEach = 15;
    std::atomic<int> failures{0};
    std::mutex mu;
    std::string firstError;  // guarded by mu
    auto failed = [&](const std::string& what, const Error& e) {
        if (failures++ != 0) return;
        std::lock_guard lock(mu);
        firstError = what + ": " + e.message;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each transaction reads before it writes: with deferred transactions two
                // of them would meet as readers and one would fail at once.
                auto r = db->Write([&](orm::Session& s) -> Result<void> {
                    auto n = s.Count(DeviceModel::Schema().info, {});
                    if (!n) return Fail(n.error());
                    DeviceModel m;
                    m.Code = std::to_string(t) + "-" + std::to_string(i);
                    m.Name = std::to_string(*n);
                    return s.Insert(m);
                });
                if (!r) failed("write", r.error());
                auto all = db->Read([](orm::Session& s) { return s.Find<DeviceModel>(); });
                if (!all) failed("read", all.error());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << firstError;
    auto n = db->Read([](orm::Session& s) { return s.Count(DeviceModel::Schema().info, {}); });
    EXPECT_EQ(*n, kThreads * kEach);
}

TEST(OrmPool, OpenLimitMakesStatementsWaitAndCloseWakesThem) {
    TempDir dir;
    auto db = open(dir.path + "/p.db", 2, 1);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> inside{0};
    auto hold = [&] {
        return std::async(std::launch::async, [&] {
            return db->Read([&](orm::Session&) -> Result<void> {
                ++inside;
                released.wait();
                return {};
            });
        });
    };
    auto a = hold(), b = hold();
    ASSERT_TRUE(WaitFor([&] { return inside.load() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(db->Stats().open, 2);
    auto waiting = std::async(std::launch::async, [&] { return addModel(*db, "third"); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_TRUE(waiting.get());
    EXPECT_LE(db->Stats().idle, 1);

    db->Close();
    auto late = addModel(*db, "late");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::Closed);
    EXPECT_EQ(db->Stats().idle, 0);
}

TEST(OrmOpen, NotADatabaseFails) {
    TempDir dir;
    std::string path = dir.path + "/junk.db";
    Shell("printf 'this is not a database file at all, not even close......' > " + ShellQuote(path));
    orm::Options o;
    o.path = path;
    auto db = orm::Database::Open(o);
    ASSERT_FALSE(db);
    o.path = dir.path + "/missing/dir/x.db";
    EXPECT_FALSE(orm::Database::Open(o));
}

}  // namespace
}  // namespace ranvex
