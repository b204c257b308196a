#include "initialize/database.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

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

namespace ranvex {
namespace {

namespace orm = platform::orm;
using testing::Cli;
using testing::ScopedLogCapture;
using testing::StoreTest;
using testing::TempDir;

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
    for (const auto& c : t.columns)
        if (c.Stored()) stored.push_back(&c);
    ASSERT_EQ(cols.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        const auto& c = *stored[i];
        SCOPED_TRACE(std::string(c.name));
        EXPECT_EQ(cols[i]["name"], std::string(c.name));
        std::string type = cols[i]["type"];
        for (auto& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(type, std::string(c.TypeName()));
        EXPECT_EQ(cols[i]["pk"].get<int>(), c.Has(orm::flag::kPrimaryKey) ? 1 : 0);
        EXPECT_EQ(cols[i]["notnull"].get<int>(), c.Has(orm::flag::kNotNull) ? 1 : 0);
        if (c.defaultValue.empty()) {
            EXPECT_TRUE(cols[i]["dflt_value"].is_null());
        }
        else EXPECT_EQ(cols[i]["dflt_value"], std::string(c.defaultValue));
    }
    auto idx = Cli(file, "PRAGMA index_list(\"" + std::string(t.name) + "\")");
    size_t named = 0;
    for (const auto& row : idx)
        if (row["origin"] == "c") ++named;
    EXPECT_EQ(named, t.indexes.size());
    for (const auto& want : t.indexes) {
        SCOPED_TRACE(std::string(want.name));
        bool found = false;
        for (const auto& row : idx) {
            if (row["name"] != std::string(want.name)) continue;
            found = true;
            EXPECT_EQ(row["unique"].get<int>(), want.unique ? 1 : 0);
            auto info = Cli(file, "PRAGMA index_info(\"" + std::string(want.name) + "\")");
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
        EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
    }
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
    for (auto c : {Case{0, 0, 100, 10}, Case{5, 0, 5, 5}, Case{-1, -1, -1, 0}, Case{20, 3, 20, 3}}) {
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
        for (const auto& c : t->columns) stored += c.Stored();
        EXPECT_EQ(cols.size(), stored) << t->name;
    }
    auto d = service::ConfigServices.DeviceService.QueryByCode("d1");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->Name, "old");
    EXPECT_EQ(d->PushType, 0);
    EXPECT_FALSE(d->PushToMq);
    auto p = service::ConfigServices.PointService.QueryByModelOrDeviceCode("", "d1");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ(Cli(file, "SELECT model_code FROM point")[0]["model_code"], "");
    EXPECT_EQ(Cli(file, "SELECT name FROM sqlite_master WHERE name='index_mdp'").size(), 1u);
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
    std::ofstream(dir.path + "/notadir") << "x";
    config::Sqlite s;
    s.Path = dir.path + "/notadir";
    ScopedLogCapture log;
    auto db = initialize::InitDatabase("ranvex", s);
    EXPECT_FALSE(db);
    EXPECT_TRUE(log.cap->Has("打开数据库失败, 请检查参数"));
}

TEST(Database, StatementLogFollowsLogModeAndMasksSecrets) {
    struct Case {
        std::string mode;
        bool logsSuccess, logsFailures = true;
    };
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
        ScopedLogCapture log;
        models::config::ProtocolInstance pi;
        pi.Code = "snmp1";
        pi.Protocol = "snmp";
        pi.ReadCommunity = "community-x";
        pi.AuthPassword = "auth-secret";
        pi.PrivPassword = "priv-secret";
        ASSERT_TRUE(service::ConfigServices.ProtocolInstanceService.Add(pi));
        pi.ID = 1;
        ASSERT_TRUE(service::ConfigServices.ProtocolInstanceService.Update(pi));
        pi.ID = 0;
        // A second instance with the same code fails and is logged in every mode but silent.
        EXPECT_FALSE(service::ConfigServices.ProtocolInstanceService.Add(pi));
        EXPECT_FALSE(service::ConfigServices.ProtocolInstanceService.Query(999));
        std::string all = log.cap->All();
        EXPECT_EQ(all.find("community-x"), std::string::npos) << all;
        EXPECT_EQ(all.find("auth-secret"), std::string::npos) << all;
        EXPECT_EQ(all.find("priv-secret"), std::string::npos) << all;
        EXPECT_EQ(all.find("UPDATE") != std::string::npos, c.logsSuccess) << all;
        EXPECT_EQ(all.find("UNIQUE constraint failed") != std::string::npos, c.logsFailures) << all;
        EXPECT_EQ(all.find("\"error\":\"record not found\"") != std::string::npos, c.logsFailures) << all;
        if (c.logsSuccess) {
            EXPECT_NE(all.find("***"), std::string::npos) << all;
        }
        global::ConfigDb.exchange(nullptr)->Close();
    }
}

}  // namespace
}  // namespace ranvex
