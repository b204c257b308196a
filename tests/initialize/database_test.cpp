#include "initialize/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/logger.h"
#include "models/alarm/alarm.h"
#include "models/config/alarm_threshold.h"
#include "models/config/device.h"
#include "models/config/device_model.h"
#include "models/config/import_record.h"
#include "models/config/point.h"
#include "models/config/protocol_instance.h"
#include "models/config/system_config.h"
#include "service/service.h"
#include "service/store_fixture.h"
#include "support/stdout_capture.h"

namespace ranvex {
namespace {

namespace orm = platform::orm;
using testing::Cli;
using testing::ScopedLogCapture;
using testing::StdoutCapture;
using testing::StoreTest;
using testing::TempDir;

// The descriptors of the configuration store's tables. A table added to the migration belongs here
// too, and the count of 7 in the fresh-folder test changes with it.
std::vector<const orm::TableInfo*> configTables() {
    using namespace models::config;
    return {&ProtocolInstance::Schema().info, &Device::Schema().info,       &DeviceModel::Schema().info,
            &Point::Schema().info,            &AlarmThreshold::Schema().info, &SystemConfig::Schema().info,
            &ImportRecord::Schema().info};
}

// The table as the sqlite3 CLI sees it must be the descriptor's: columns in order
// with type, NOT NULL, default and key, and every index by name with its columns.
void expectSchema(const std::string& file, const orm::TableInfo& t) {
    SCOPED_TRACE(std::string(t.name));
    auto cols = Cli(file, "PRAGMA table_info(\"" + std::string(t.name) + "\")");
    std::vector<const orm::ColumnInfo*> stored;
    // Fields that are not stored have no column in the file; leaving them out keeps index i the
    // same on both sides.
    for (const auto& c : t.columns)
        if (c.Stored()) stored.push_back(&c);
    // Fatal, because the loop below indexes cols by the descriptor's positions. It ends only this
    // function; the calling test goes on with its next table.
    ASSERT_EQ(cols.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        const auto& c = *stored[i];
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(cols[i]["name"], std::string(c.name));
        std::string type = cols[i]["type"];
        // SQLite returns the type as it was declared, so case is levelled before comparing. The
        // cast to unsigned char keeps tolower defined for negative char values.
        for (auto& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(type, std::string(c.TypeName()));
        // SQLite gives a column's position within the key, counted from 1, and 0 outside it.
        // Expecting 1 therefore fits keys of a single column; the second column of a joint key
        // would report 2.
        EXPECT_EQ(cols[i]["pk"].get<int>(), c.Has(orm::flag::kPrimaryKey) ? 1 : 0);
        EXPECT_EQ(cols[i]["notnull"].get<int>(), c.Has(orm::flag::kNotNull) ? 1 : 0);
        // SQLite reports null for a column without a DEFAULT clause, and otherwise the text of the
        // default expression.
        if (c.defaultValue.empty()) {
            EXPECT_TRUE(cols[i]["dflt_value"].is_null());
        }
        else EXPECT_EQ(cols[i]["dflt_value"], std::string(c.defaultValue));
    }
    auto idx = Cli(file, "PRAGMA index_list(\"" + std::string(t.name) + "\")");
    size_t named = 0;
    // Origin "c" marks indexes made by CREATE INDEX. Those that SQLite makes itself for UNIQUE or
    // PRIMARY KEY constraints have another origin and are not in the descriptor.
    for (const auto& row : idx)
        if (row["origin"] == "c") ++named;
    EXPECT_EQ(named, t.indexes.size());
    for (const auto& want : t.indexes) {
        SCOPED_TRACE(std::string(want.name));
        bool found = false;
        for (const auto& row : idx) {
            // Indexes are matched by name, so the order in which SQLite lists them does not
            // matter.
            if (row["name"] != std::string(want.name)) continue;
            found = true;
            EXPECT_EQ(row["unique"].get<int>(), want.unique ? 1 : 0);
            auto info = Cli(file, "PRAGMA index_info(\"" + std::string(want.name) + "\")");
            // Column order is compared as well, since it decides which queries an index can serve.
            ASSERT_EQ(info.size(), want.columns.size());
            for (size_t i = 0; i < info.size(); ++i) EXPECT_EQ(info[i]["name"], std::string(want.columns[i]));
        }
        EXPECT_TRUE(found);
    }
}

class DatabaseTest : public StoreTest {};

TEST_F(DatabaseTest, FreshFolderGetsBothFilesWithTheDescribedSchema) {
    for (const auto& file : {configFile(), alarmFile()}) {
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        // The mask drops the file type bits: a regular file's 0100600 becomes 0600, readable and
        // writable by its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
    // SQLite creates sqlite_sequence itself for AUTOINCREMENT keys, so it is not counted among the
    // seven.
    auto tables = Cli(configFile(), "SELECT name FROM sqlite_master WHERE type='table' AND name <> 'sqlite_sequence'");
    EXPECT_EQ(tables.size(), 7u);
    for (const auto* t : configTables()) expectSchema(configFile(), *t);
    expectSchema(alarmFile(), models::alarm::Alarm::Schema().info);
    EXPECT_EQ(Cli(alarmFile(), "SELECT name FROM sqlite_master WHERE type='table' AND name='alarm'").size(), 1u);
    // Migrating again changes nothing and succeeds.
    EXPECT_TRUE(initialize::RegisterConfigTables());
    EXPECT_TRUE(initialize::RegisterAlarmTables());
}

TEST_F(DatabaseTest, PoolSizesFollowTheSettings) {
    struct Case {
        int maxOpen, maxIdle, wantOpen, wantIdle;
    };
    // Zero selects the defaults, 100 open and 10 idle. With 5 open and idle unset, the idle
    // default is cut to 5, as more idle than open connections make no sense. A negative open count
    // stays -1, a negative idle count becomes 0, and 20/3 passes unchanged.
    for (auto c : {Case{0, 0, 100, 10}, Case{5, 0, 5, 5}, Case{-1, -1, -1, 0}, Case{20, 3, 20, 3}}) {
        // A copy of the fixture's settings, so that only the two pool sizes differ between cases.
        config::Sqlite s = sqlite;
        s.MaxOpenConns = c.maxOpen;
        s.MaxIdleConns = c.maxIdle;
        auto db = initialize::InitDatabase("pool", s);
        ASSERT_TRUE(db);
        auto st = (*db)->Stats();
        EXPECT_EQ(st.maxOpen, c.wantOpen) << c.maxOpen << "/" << c.maxIdle;
        EXPECT_EQ(st.maxIdle, c.wantIdle) << c.maxOpen << "/" << c.maxIdle;
    }
}

TEST(Database, OlderSchemaIsUpgradedInPlace) {
    TempDir dir;
    std::string file = dir.path + "/ranvex.db";
    // Both tables lack columns that today's descriptors have, and each holds a row, so the upgrade
    // has to add columns to filled tables and keep their data.
    Cli(file,
        "CREATE TABLE device (id integer PRIMARY KEY AUTOINCREMENT, name text NOT NULL, code text NOT NULL, "
        "pi_code text NOT NULL, state integer);"
        "INSERT INTO device (name, code, pi_code, state) VALUES ('old', 'd1', 'pi1', 1);"
        "CREATE TABLE point (id integer PRIMARY KEY AUTOINCREMENT, name text NOT NULL, code text NOT NULL, "
        "device_code text);"
        "INSERT INTO point (name, code, device_code) VALUES ('p', 'p1', 'd1');");
    config::Sqlite s;
    s.Path = dir.path;
    auto db = initialize::InitDatabase("ranvex", s);
    ASSERT_TRUE(db);
    global::ConfigDb.store(*db);
    ASSERT_TRUE(initialize::RegisterConfigTables());
    for (const auto* t : configTables()) {
        // Added columns carry the zero value as default; the rest must match.
        auto cols = Cli(file, "PRAGMA table_info(\"" + std::string(t->name) + "\")");
        size_t stored = 0;
        // Stored() counts as 0 or 1, so this sums the stored columns.
        for (const auto& c : t->columns) stored += c.Stored();
        EXPECT_EQ(cols.size(), stored) << t->name;
    }
    auto d = service::ConfigServices.DeviceService.QueryByCode("d1");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->Name, "old");
    // The old row had no such column; the service has to read the added one as zero rather than
    // fail on a null.
    EXPECT_EQ(d->PushType, 0);
    EXPECT_FALSE(d->PushToMq);
    auto p = service::ConfigServices.PointService.QueryByModelOrDeviceCode("", "d1");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 1u);
    // The added column holds an empty string in the old row, not NULL. SQLite treats NULLs as
    // distinct in a unique index, so the difference matters for finding duplicates.
    EXPECT_EQ(Cli(file, "SELECT model_code FROM point")[0]["model_code"], "");
    // The index has to appear on a table that existed before the migration, not just on newly
    // created ones.
    EXPECT_EQ(Cli(file, "SELECT name FROM sqlite_master WHERE name='index_mdp'").size(), 1u);
    // The handle leaves the global before it is closed, so that no later user finds a closed
    // database there.
    global::ConfigDb.exchange(nullptr)->Close();
}

TEST(Database, FailedMigrationIsReportedAndChangesNothing) {
    TempDir dir;
    std::string file = dir.path + "/ranvex.db";
    // Two rows that the unique index over code, model_code and device_code refuses.
    Cli(file,
        "CREATE TABLE point (id integer PRIMARY KEY AUTOINCREMENT, name text NOT NULL, code text NOT NULL, "
        "model_code text, device_code text);"
        "INSERT INTO point (name, code, model_code, device_code) VALUES ('a','p','','d'),('b','p','','d');");
    config::Sqlite s;
    s.Path = dir.path;
    auto db = initialize::InitDatabase("ranvex", s);
    ASSERT_TRUE(db);
    global::ConfigDb.store(*db);
    // Capturing starts after the opening, so the line looked for below comes from the migration.
    ScopedLogCapture log;
    auto r = initialize::RegisterConfigTables();
    EXPECT_FALSE(r);
    EXPECT_TRUE(log.cap->Has("register config table failed")) << log.cap->All();
    EXPECT_EQ(initialize::kMigrationFailedExitStatus, 1);
    // The whole migration ran in one transaction.
    EXPECT_EQ(Cli(file, "SELECT name FROM sqlite_master WHERE type='table' AND name='device'").size(), 0u);
    global::ConfigDb.exchange(nullptr)->Close();
}

TEST(Database, OpenFailureIsLogged) {
    TempDir dir;
    // A regular file stands where the database folder should be, so no database can be created
    // beneath it.
    std::ofstream(dir.path + "/notadir") << "x";
    config::Sqlite s;
    s.Path = dir.path + "/notadir";
    ScopedLogCapture log;
    auto db = initialize::InitDatabase("ranvex", s);
    EXPECT_FALSE(db);
    EXPECT_TRUE(log.cap->Has("打开数据库失败, 请检查参数"));
}

// One statement-log entry as printed, its colours taken out.
struct Printed {
    std::string head;  // the caller, then the failure or the slow mark
    // Time and row count as printed, such as "[0.125ms] [rows:1]".
    std::string figures;
    std::string sql;
};

// Splits the statement log: every entry begins with "\r\n" and the plain log's date and
// time, then the caller line, then "[<ms with three decimals>ms] [rows:<n>] <sql>".
std::vector<Printed> entries(const std::string& out) {
    // Colours are demanded before they are stripped, since the plain text can no longer show
    // whether they were there.
    if (!out.empty()) EXPECT_NE(out.find("\033["), std::string::npos) << "no colours";
    const std::string plain = std::regex_replace(out, std::regex("\033\\[[0-9;]*m"), "");
    // The groups are the head, the figures and the SQL, in the order of Printed's fields. None of
    // them may contain a line feed, so a statement printed over several lines does not match.
    const std::regex entry(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([^\n]*)\n(\[\d+\.\d{3}ms\] \[rows:\d+\]) ([^\n]*)\n$)");
    std::vector<Printed> list;
    size_t at = plain.find("\r\n");
    // Empty output has no marker, which is correct; any other output has to start with one, or
    // text before the first entry would go unnoticed.
    EXPECT_EQ(at, plain.empty() ? std::string::npos : 0u) << plain;
    while (at != std::string::npos) {
        // The search starts behind the current two-byte marker; the last entry runs to the end of
        // the text.
        size_t next = plain.find("\r\n", at + 2);
        std::string one = plain.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        std::smatch m;
        // The groups are copied out, because m points into one, which ends with this pass. A piece
        // that does not match fails the test, but the remaining entries are still split.
        if (std::regex_match(one, m, entry)) list.push_back({m[1].str(), m[2].str(), m[3].str()});
        else ADD_FAILURE() << "not an entry: " << one;
        at = next;
    }
    return list;
}

// Returns the first entry whose SQL contains the part, or null. The pointer leads into list and is
// valid only while that list lives unchanged.
const Printed* findEntry(const std::vector<Printed>& list, const std::string& sqlPart) {
    for (const auto& e : list)
        if (e.sql.find(sqlPart) != std::string::npos) return &e;
    return nullptr;
}

// A process log that writes error entries only, as the configuration template sets it.
struct ErrorLevelLog : core::LogCore {
    bool Enabled(core::Level l) const override { return l >= core::Level::Error; }
    // Entries are only counted, as the test needs none; the counter is atomic because log writes
    // may come from several threads.
    void Write(const core::Entry&) override { ++written; }
    std::atomic<int> written{0};
};

TEST(Database, StatementLogGoesToStandardOutputByLogModeAlone) {
    struct Case {
        std::string mode;
        bool logsSuccess, logsFailures = true;
    };
    // Info, in either case, prints successes and failures. An empty or unknown mode behaves here
    // like Warn and Error and prints failures only; Silent prints nothing.
    for (const auto& c : {Case{"Info", true}, Case{"info", true}, Case{"", false}, Case{"Error", false},
                          Case{"bogus", false}, Case{"Warn", false}, Case{"Silent", false, false}}) {
        SCOPED_TRACE(c.mode);
        TempDir dir;
        config::Sqlite s;
        s.Path = dir.path;
        s.LogMode = c.mode;
        auto db = initialize::InitDatabase("ranvex", s);
        ASSERT_TRUE(db);
        global::ConfigDb.store(*db);
        ASSERT_TRUE(initialize::RegisterConfigTables());
        // The process log is replaced, and standard output captured, only after the migration, so
        // its statements appear in neither.
        auto processLog = std::make_shared<ErrorLevelLog>();
        auto old = core::AppLogger().Core();
        core::AppLogger().SetCore(processLog);
        StdoutCapture out;
        models::config::ProtocolInstance pi;
        pi.Code = "snmp1";
        pi.Protocol = "snmp";
        pi.ReadCommunity = "community-x";
        pi.AuthPassword = "auth-secret";
        pi.PrivPassword = "priv-secret";
        ASSERT_TRUE(service::ConfigServices.ProtocolInstanceService.Add(pi));
        // The first row in a fresh table has ID 1, so this update meets exactly the row just
        // added.
        pi.ID = 1;
        ASSERT_TRUE(service::ConfigServices.ProtocolInstanceService.Update(pi));
        pi.ID = 0;
        // A second instance with the same code fails; so does a read of a row that is not there.
        EXPECT_FALSE(service::ConfigServices.ProtocolInstanceService.Add(pi));
        EXPECT_FALSE(service::ConfigServices.ProtocolInstanceService.Query(999));
        // The text is taken before the log is restored and the database closed, so nothing from
        // those steps gets into it.
        const std::string text = out.Text();
        core::AppLogger().SetCore(old);
        global::ConfigDb.exchange(nullptr)->Close();

        // Nothing of it reaches the process log, whose level is error.
        EXPECT_EQ(processLog->written.load(), 0);
        // The three values have to be absent in every mode, from the failed insert as well as from
        // the successful statements.
        EXPECT_EQ(text.find("community-x"), std::string::npos) << text;
        EXPECT_EQ(text.find("auth-secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("priv-secret"), std::string::npos) << text;
        if (!c.logsSuccess && !c.logsFailures) {
            EXPECT_EQ(text, "");
            continue;
        }
        auto list = entries(text);
        const Printed* update = findEntry(list, "UPDATE \"protocol_instance\" SET");
        // Checks both directions: an update missing under Info fails, and so does one printed
        // under a mode that leaves successes out.
        ASSERT_EQ(update != nullptr, c.logsSuccess) << text;
        if (update) {
            // The caller is the store code that asked for the statement; values are written in.
            EXPECT_NE(update->head.find("src/service/config/protocol_instance_service.cpp:"), std::string::npos)
                << update->head;
            EXPECT_NE(update->figures.find("[rows:1]"), std::string::npos);
            EXPECT_NE(update->sql.find("\"protocol\" = \"snmp\""), std::string::npos) << update->sql;
            // Protected values appear as "***" while ordinary ones, such as the protocol, are
            // written in. No question mark may remain, which works as a check because none of the
            // values contains one.
            EXPECT_NE(update->sql.find("\"***\""), std::string::npos) << update->sql;
            EXPECT_EQ(update->sql.find('?'), std::string::npos) << update->sql;
        }
        const Printed* conflict = nullptr;
        const Printed* notFound = nullptr;
        // One pass finds both failures by their error text and checks that no entry names the
        // database layer itself as its caller.
        for (const auto& e : list) {
            if (e.head.find("UNIQUE constraint failed") != std::string::npos) conflict = &e;
            if (e.head.find("record not found") != std::string::npos) notFound = &e;
            EXPECT_EQ(e.head.find("platform/orm/"), std::string::npos) << e.head;
            EXPECT_EQ(e.head.find("initialize/database.cpp"), std::string::npos) << e.head;
        }
        // Fatal, since both pointers are used below; every mode that gets this far prints
        // failures.
        ASSERT_TRUE(conflict && notFound) << text;
        EXPECT_TRUE(conflict->sql.starts_with("INSERT INTO \"protocol_instance\"")) << conflict->sql;
        // The ID that was asked for has to be written into the statement, not left as a parameter.
        EXPECT_NE(notFound->sql.find("999"), std::string::npos) << notFound->sql;
        EXPECT_NE(notFound->head.find("src/service/config/protocol_instance_service.cpp:"), std::string::npos)
            << notFound->head;
        for (const auto& e : list) EXPECT_NE(e.head.find("src/service/config/"), std::string::npos) << e.head;
    }
}

// A statement slower than 200 ms is marked slow with the threshold under Warn and Info,
// and left out under Error.
TEST(Database, SlowStatementsAreMarkedWithTheThreshold) {
    // Warn prints the slow statement but not the fast one, Info prints both and Error neither.
    for (const auto& [mode, printed] :
         {std::pair<std::string, bool>{"Warn", true}, {"Info", true}, {"Error", false}}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        config::Sqlite s;
        s.Path = dir.path;
        s.LogMode = mode;
        auto db = initialize::InitDatabase("slow", s);
        ASSERT_TRUE(db);
        StdoutCapture out;
        // SQLite registers functions per connection, so pause() is created and called within one
        // session; another pooled connection would not know it.
        auto r = (*db)->Read([](orm::Session& session) -> Result<int64_t> {
            sqlite3_create_function(
                session.Connection().getHandle(), "pause", 0, SQLITE_UTF8, nullptr,
                [](sqlite3_context* ctx, int, sqlite3_value**) {
                    // A sleep lasts at least as long as asked, so 250 ms is reliably above the 200
                    // ms threshold.
                    std::this_thread::sleep_for(std::chrono::milliseconds(250));
                    sqlite3_result_int(ctx, 1);
                },
                nullptr, nullptr);
            // The fast statement shows that the mark depends on duration; a failure here ends the
            // read before the slow one runs.
            if (auto fast = session.Run("SELECT 1", {}); !fast) return fast;
            return session.Run("SELECT pause()", {});
        });
        ASSERT_TRUE(r);
        const std::string text = out.Text();
        (*db)->Close();
        auto list = entries(text);
        const Printed* slow = findEntry(list, "SELECT pause()");
        ASSERT_EQ(slow != nullptr, printed) << text;
        EXPECT_EQ(findEntry(list, "SELECT 1") != nullptr, mode == "Info") << text;
        if (!slow) continue;
        // The test calls Run itself, so its own source file has to be named as the caller.
        EXPECT_NE(slow->head.find("tests/initialize/database_test.cpp:"), std::string::npos) << slow->head;
        EXPECT_TRUE(slow->head.ends_with(" SLOW SQL >= 200ms")) << slow->head;
    }
}

}  // namespace
}  // namespace ranvex
