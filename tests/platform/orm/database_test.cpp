/*
 * Runs the database layer against real SQLite files, mostly from several connections or threads at
 * once. The tests cover waiting for locks, the limits of the connection pool, reuse of prepared
 * statements, transactions that SQLite ends by itself, and reads kept open between calls. A second
 * connection, or the sqlite3 command line, acts as the outside party that holds a lock, changes
 * the schema or probes whether a lock was left behind. Each test works in its own temporary
 * directory, and many use a pool of one connection so that it is certain which connection and
 * statements a call meets.
 */
#include "platform/orm/database.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <SQLiteCpp/Exception.h>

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

// Opens the file and creates the device_model table that the tests work on. The checks are EXPECT
// because ASSERT cannot be used in a function that returns a value.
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

// Each call is a write transaction of its own. The result is returned unchecked because several
// tests expect it to fail.
Result<void> addModel(orm::Database& db, const std::string& code) {
    DeviceModel m;
    m.Code = code;
    return db.Write([&](orm::Session& s) { return s.Insert(m); });
}

using ranvex::testing::WaitFor;

// Holds an exclusive lock on the file from the sqlite3 CLI for `seconds`.
std::thread holdLock(const std::string& file, const std::string& ready, int seconds) {
    // The ready file is touched after the lock is taken and the row inserted, so its existence
    // means that the lock is held. The sleep keeps it until COMMIT. The 'cli' row is stored
    // whether or not the test's own write succeeds.
    std::string script = "BEGIN EXCLUSIVE;\nINSERT INTO device_model (name, code, protocol) VALUES ('', 'cli', '');\n"
                         ".shell touch " + ready + "\n.shell sleep " + std::to_string(seconds) + "\nCOMMIT;\n";
    // Captured by value, since the thread runs on after this function and its arguments are gone.
    return std::thread([=] { Shell("printf %s " + ShellQuote(script) + " | sqlite3 " + ShellQuote(file)); });
}

TEST(OrmLock, WriteWaitsForALockHeldTwoSecondsAndFailsAfterSix) {
    struct Case {
        int seconds;
        bool ok;
    };
    // The two cases bracket the busy wait: a lock of 2 s must be outlasted, and one of 6 s must
    // not.
    for (auto c : {Case{2, true}, Case{6, false}}) {
        SCOPED_TRACE(c.seconds);
        TempDir dir;
        auto db = open(dir.path + "/lock.db");
        std::string ready = dir.path + "/ready";
        auto cli = holdLock(dir.path + "/lock.db", ready, c.seconds);
        // Without this wait our write could take the lock before the command line does, and the
        // test would measure nothing.
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(ready); }, std::chrono::seconds(10)));
        auto r = addModel(*db, "ours");
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r) {
            EXPECT_EQ(r.error().kind, ErrorKind::Busy);
            EXPECT_NE(r.error().message.find("database is locked"), std::string::npos) << r.error().message;
        }
        // The command line commits before its thread ends, so its row is certain to be there for
        // the count.
        cli.join();
        auto rows = db->Read([](orm::Session& s) { return s.Find<DeviceModel>(); });
        ASSERT_TRUE(rows);
        // Two rows are "cli" and "ours"; one is "cli" alone, so the write that gave up left
        // nothing behind.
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
    // The increment returns the old count, so only the very first failure sees 0 and stores its
    // message; later ones are just counted.
    auto failed = [&](const std::string& what, const Error& e) {
        if (failures++ != 0) return;
        std::lock_guard lock(mu);
        firstError = what + ": " + e.message;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // `t` is copied because the loop changes it while earlier threads are still running; the
        // rest is shared and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each transaction reads before it writes: with deferred transactions two
                // of them would meet as readers and one would fail at once.
                auto r = db->Write([&](orm::Session& s) -> Result<void> {
                    auto n = s.Count(DeviceModel::Schema().info, {});
                    if (!n) return Fail(n.error());
                    DeviceModel m;
                    // Thread and round together make each code unique, such as "3-7", so no insert
                    // can clash with another.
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
    // 12 threads with 15 writes each must leave 180 rows; fewer would mean that a write reported
    // success and was lost.
    EXPECT_EQ(*n, kThreads * kEach);
}

TEST(OrmPool, OpenLimitMakesStatementsWaitAndCloseWakesThem) {
    TempDir dir;
    // At most two connections open and one kept idle, so two held reads use up the pool.
    auto db = open(dir.path + "/p.db", 2, 1);
    std::promise<void> release;
    // A shared future, because both holders wait for the same release.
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
    // Both reads must be inside their bodies, and so own both connections, before the third caller
    // starts; otherwise it might find one free.
    ASSERT_TRUE(WaitFor([&] { return inside.load() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(db->Stats().open, 2);
    auto waiting = std::async(std::launch::async, [&] { return addModel(*db, "third"); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_TRUE(waiting.get());
    // Up to two connections come back at the end but the idle limit is one, so a surplus one has
    // to be closed rather than kept.
    EXPECT_LE(db->Stats().idle, 1);

    // After Close a new write fails with Closed instead of opening a connection, and the idle
    // connection is dropped too.
    db->Close();
    auto late = addModel(*db, "late");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, ErrorKind::Closed);
    EXPECT_EQ(db->Stats().idle, 0);
}

// Codes of the models matching one code, read through the pool.
std::vector<std::string> codesOf(orm::Database& db, const std::string& code) {
    auto rows = db.Read([&](orm::Session& s) { return s.Find<DeviceModel>(orm::Where({orm::Eq("code", code)})); });
    EXPECT_TRUE(rows) << rows.error().message;
    std::vector<std::string> out;
    if (rows)
        for (const auto& r : *rows) out.push_back(r.Code);
    return out;
}

// Asks the leased connection how many statements it keeps. The number is comparable between calls
// only with a pool of one, where each call gets the same connection. A failed read counts as 0.
size_t preparedOnConnection(orm::Database& db) {
    auto n = db.Read([](orm::Session& s) -> Result<size_t> { return s.Statements()->Prepared(); });
    return n.value_or(0);
}

TEST(OrmStatements, KeptStatementIsBoundAfreshForEachRun) {
    TempDir dir;
    auto db = open(dir.path + "/s.db", 1, 1);  // one connection: every run meets the kept statement
    for (const char* code : {"a", "b", "c"}) ASSERT_TRUE(addModel(*db, code));
    ASSERT_EQ(codesOf(*db, "a"), std::vector<std::string>{"a"});
    // Taken after the first query, so that statement is already included and later runs should add
    // none.
    const size_t prepared = preparedOnConnection(*db);
    // The list mixes a miss, a change of value and repeats: a binding left from the previous run,
    // or a statement not reset after it, would return the wrong rows.
    for (const char* code : {"b", "missing", "c", "a", "b"}) {
        SCOPED_TRACE(code);
        auto want = std::string(code) == "missing" ? std::vector<std::string>{} : std::vector<std::string>{code};
        EXPECT_EQ(codesOf(*db, code), want);
    }
    EXPECT_EQ(preparedOnConnection(*db), prepared) << "the query was compiled again";

    // Threads each lease their own connection (and so their own statements).
    auto many = open(dir.path + "/s.db");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // t % 3 spreads the eight threads over three codes: threads 0, 3 and 6 ask for "a", 1,
            // 4 and 7 for "b", 2 and 5 for "c". Results mixed up between connections would
            // therefore show.
            const std::string code = std::string(1, static_cast<char>('a' + t % 3));
            for (int i = 0; i < 100; ++i)
                if (codesOf(*many, code) != std::vector<std::string>{code}) ++wrong;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Whether another connection can take the file's exclusive lock at once.
bool otherCanLockExclusively(const std::string& path) {
    // A busy timeout of 0 makes the attempt fail at once instead of waiting for the lock to clear.
    SQLite::Database other(path, SQLite::OPEN_READWRITE, 0);
    try {
        // Outside WAL mode an exclusive lock is refused while another connection holds even a
        // shared one, so this detects a read left open. The COMMIT gives the lock back without
        // changing anything.
        other.exec("BEGIN EXCLUSIVE");
        other.exec("COMMIT");
        return true;
    } catch (const SQLite::Exception&) {
        return false;
    }
}

TEST(OrmStatements, NoLockIsLeftAfterARunWhetherItEndsOrFails) {
    TempDir dir;
    const std::string path = dir.path + "/l.db";
    auto db = open(path, 1, 1);
    for (const char* code : {"a", "b", "c"}) ASSERT_TRUE(addModel(*db, code));
    const std::string sql = "SELECT code FROM device_model";
    struct Case {
        const char* name;
        bool stopAfterFirstRow;
    };
    // The third case repeats the full run after the stopped one, to show that the abandoned
    // statement starts again from the first row.
    for (auto c : {Case{"to the end", false}, Case{"stopped by its row reader", true}, Case{"again", false}}) {
        SCOPED_TRACE(c.name);
        int seen = 0;
        auto r = db->Read([&](orm::Session& s) {
            return s.Run(sql, {}, [&](SQLite::Statement&) {
                ++seen;
                // The exception does not reach the test: it ends the run after one row and comes
                // back as a failed result.
                if (c.stopAfterFirstRow) throw std::runtime_error("enough");
            });
        });
        EXPECT_EQ(r.has_value(), !c.stopAfterFirstRow);
        EXPECT_EQ(seen, c.stopAfterFirstRow ? 1 : 3);
        // A SELECT stopped half-way keeps its shared lock until it is reset, so this fails if the
        // early exit skips the reset.
        EXPECT_TRUE(otherCanLockExclusively(path));
    }
}

// After SQLite has ended a Write's transaction by itself, the body's next statement is
// refused rather than run (and committed) on its own.
TEST(OrmStatements, WriteRefusesStatementsOnceTheDatabaseEndedItsTransaction) {
    TempDir dir;
    const std::string path = dir.path + "/g.db";
    auto db = open(path, 1, 1);
    {
        // RAISE(ROLLBACK) undoes the whole surrounding transaction, not just the insert that fired
        // the trigger. The block closes this connection before the test writes.
        SQLite::Database other(path, SQLite::OPEN_READWRITE, 1000);
        other.exec("CREATE TRIGGER end_tx BEFORE INSERT ON device_model WHEN NEW.code = 'end'"
                   " BEGIN SELECT RAISE(ROLLBACK, 'ended'); END;");
    }
    // `ended` takes the first error and `after` the one that follows it.
    std::optional<Error> ended, after;
    auto r = db->Write([&](orm::Session& s) -> Result<void> {
        // "a" is inserted, "end" rolls it back along with the transaction, and "c" then meets a
        // connection with no transaction open. If it ran there, SQLite would commit it by itself.
        for (const char* code : {"a", "end", "c"}) {
            DeviceModel m;
            m.Code = code;
            auto put = s.Insert(m);
            if (put) continue;
            (ended ? after : ended) = put.error();
        }
        return {};  // goes on as if nothing had happened
    });
    // The body returned success, yet Write must fail, because nothing of it was stored.
    EXPECT_FALSE(r);
    ASSERT_TRUE(ended);
    EXPECT_NE(ended->message.find("ended"), std::string::npos) << ended->message;
    // If "c" had been accepted, `after` would be empty and the comparison would show "stored".
    EXPECT_EQ(after ? after->message : "stored", orm::kTransactionGone);
    for (const char* code : {"a", "end", "c"}) EXPECT_EQ(codesOf(*db, code), std::vector<std::string>{}) << code;
}

TEST(OrmStatements, KeptStatementsFollowSchemaChangesMadeElsewhere) {
    TempDir dir;
    const std::string path = dir.path + "/m.db";
    // With a single connection, the statement compiled before the schema change is the one that
    // meets it.
    auto db = open(path, 1, 1);
    ASSERT_TRUE(addModel(*db, "a"));
    ASSERT_EQ(codesOf(*db, "a"), std::vector<std::string>{"a"});
    {
        SQLite::Database other(path, SQLite::OPEN_READWRITE, 1000);
        other.exec("ALTER TABLE device_model ADD COLUMN extra text");
        other.exec("INSERT INTO device_model (name, code, protocol, extra) VALUES ('', 'b', '', 'x')");
    }
    // SQLite notices the changed schema when the kept statement runs next and compiles it again,
    // so the query needs no special handling by the caller.
    EXPECT_EQ(codesOf(*db, "a"), std::vector<std::string>{"a"});
    EXPECT_EQ(codesOf(*db, "b"), std::vector<std::string>{"b"});
    {
        SQLite::Database other(path, SQLite::OPEN_READWRITE, 1000);
        other.exec("DROP TABLE device_model");
    }
    // The same query as before, whose kept statement now refers to a table that is gone: it must
    // give an error, not old rows.
    auto gone = db->Read([](orm::Session& s) { return s.Find<DeviceModel>(orm::Where({orm::Eq("code", "a")})); });
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().message.find("no such table"), std::string::npos) << gone.error().message;
    // Migrating again makes the table anew; the same query works on it.
    ASSERT_TRUE(db->Migrate({&DeviceModel::Schema().info}));
    // The new table is empty, since the earlier rows went with the dropped one.
    EXPECT_EQ(codesOf(*db, "a"), std::vector<std::string>{});
    ASSERT_TRUE(addModel(*db, "a"));
    EXPECT_EQ(codesOf(*db, "a"), std::vector<std::string>{"a"});
}

TEST(OrmStatements, ReadTransactionHoldsOneSharedLockUntilItEnds) {
    TempDir dir;
    const std::string path = dir.path + "/t.db";
    auto db = open(path);
    ASSERT_TRUE(addModel(*db, "a"));
    auto otherInserts = [&](const std::string& code) {
        // With no busy timeout a blocked insert fails immediately. That is needed here, as it is
        // called on the very thread whose open read transaction blocks it.
        SQLite::Database other(path, SQLite::OPEN_READWRITE, 0);
        try {
            other.exec("INSERT INTO device_model (name, code, protocol) VALUES ('', '" + code + "', '')");
            return true;
        } catch (const SQLite::Exception&) {
            return false;
        }
    };
    bool blockedInside = false;
    auto r = db->ReadTx([&](orm::Session& s) -> Result<int64_t> {
        auto before = s.Count(DeviceModel::Schema().info, {});
        if (!before) return Fail(before.error());
        // Between the two statements the file cannot change under us.
        blockedInside = !otherInserts("b");
        auto after = s.Count(DeviceModel::Schema().info, {});
        if (!after) return Fail(after.error());
        return *after - *before;
    });
    ASSERT_TRUE(r) << r.error().message;
    // The difference is 0 because the insert tried between the two counts was refused.
    EXPECT_EQ(*r, 0);
    EXPECT_TRUE(blockedInside);
    // The same insert works once ReadTx has returned, so the shared lock ended with the
    // transaction.
    EXPECT_TRUE(otherInserts("c"));
    EXPECT_EQ(codesOf(*db, "c"), std::vector<std::string>{"c"});
}

// Read transactions kept open between the reads of a busy thread.
struct OrmKeptReads : ::testing::Test {
    // Static, so the hint installed in SetUp can read it without capturing the fixture. It
    // therefore outlives each test and SetUp has to reset it.
    static inline std::atomic<bool> keep{true};
    TempDir dir;
    std::string path = dir.path + "/k.db";
    std::shared_ptr<orm::Database> db;
    void SetUp() override {
        keep = true;
        // The hint tells the layer whether another read is likely to follow; while it returns
        // true, a finished ReadTx may leave its transaction open for the next one.
        orm::KeepReadsWhile([] { return keep.load(); });
        db = open(path);
        ASSERT_TRUE(addModel(*db, "a"));
    }
    void TearDown() override {
        // End the kept read first, while the database and its file still exist, then remove the
        // hint so that other tests run without kept reads.
        orm::EndHeldReads(true);
        orm::KeepReadsWhile(nullptr);
    }
    int64_t count() {
        auto n = db->ReadTx([](orm::Session& s) { return s.Count(DeviceModel::Schema().info, {}); });
        EXPECT_TRUE(n) << n.error().message;
        // -1 is no possible count, so a failed read cannot pass for a real result.
        return n ? *n : -1;
    }
};

TEST_F(OrmKeptReads, KeptReadHoldsTheSharedLockUntilItEnds) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::function<void()> end;
    };
    // Each entry is a different event that must end the kept read. All run in turn on the same
    // database, so each has to leave it with one row and the hint set to true.
    const Case cases[] = {
        {"ended by the thread", [] { orm::EndHeldReads(true); }},
        {"past its age", [] {
             // Five milliseconds beyond the age limit, so the unforced EndHeldReads(false) now has
             // to end the read that it would keep while young.
             std::this_thread::sleep_for(orm::kHeldReadAge + 5ms);
             orm::EndHeldReads(false);
         }},
        {"a plain read on the thread", [this] { EXPECT_EQ(codesOf(*db, "a"), std::vector<std::string>{"a"}); }},
        {"a read of another database on the thread", [this] {
             auto other = open(dir.path + "/other.db");
             EXPECT_EQ(codesOf(*other, "a"), std::vector<std::string>{});
         }},
        {"no hint for the next read", [this] {
             keep = false;
             // This read still gives the right count but, with the hint false, leaves no
             // transaction open behind it.
             EXPECT_EQ(count(), 1);
             keep = true;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count(), 1);
        EXPECT_EQ(count(), 1);  // in the same transaction
        orm::EndHeldReads(false);  // young and no writer: kept
        // Shows that the lock is really held before the event; otherwise the check after it would
        // pass without proving anything.
        EXPECT_FALSE(otherCanLockExclusively(path));
        c.end();
        EXPECT_TRUE(otherCanLockExclusively(path));
    }
}

TEST_F(OrmKeptReads, WritesGetThroughAndAreSeenAtOnce) {
    // On the reading thread: the write ends the kept read before it begins.
    EXPECT_EQ(count(), 1);
    // If the kept read stayed open, this write would be blocked by a shared lock held by its own
    // thread.
    ASSERT_TRUE(addModel(*db, "b"));
    EXPECT_EQ(count(), 2);
    // On another thread while this one reads on and on, ending kept reads after each as a worker does.
    std::atomic<bool> written{false};
    std::thread writer([&] {
        EXPECT_TRUE(addModel(*db, "c"));
        written = true;
    });
    int64_t seen = 0;
    bool odd = false;
    // Two rows exist when the loop starts and the writer adds one, so a read may see 2 or 3 and
    // nothing else.
    while (!written) {
        seen = count();
        odd = odd || (seen != 2 && seen != 3);
        // Gives the writer its gap: without it, back-to-back reads could keep the shared lock and
        // hold up the commit.
        orm::EndHeldReads(false);
    }
    writer.join();
    EXPECT_FALSE(odd);
    // Read after the join, so the third row is committed and an old snapshot would show as 2.
    EXPECT_EQ(count(), 3);
}

TEST(OrmOpen, NotADatabaseFails) {
    TempDir dir;
    std::string path = dir.path + "/junk.db";
    // The file exists and can be read but lacks the SQLite header, so the failure comes from its
    // content and not from the path.
    Shell("printf 'this is not a database file at all, not even close......' > " + ShellQuote(path));
    orm::Options o;
    o.path = path;
    auto db = orm::Database::Open(o);
    ASSERT_FALSE(db);
    // Open does not create missing parent directories; the path simply fails.
    o.path = dir.path + "/missing/dir/x.db";
    EXPECT_FALSE(orm::Database::Open(o));
}

}  // namespace
}  // namespace ranvex
