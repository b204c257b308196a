#pragma once
// Fresh configuration and alarm databases in a temporary folder.

#include "config/sqlite.h"
#include "global/databases.h"
#include "initialize/database.h"
#include "service/test_support.h"

namespace ranvex::testing {

// Both databases opened and migrated in a fresh folder and installed as ConfigDb / AlarmDb.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        sqlite.Path = dir.path + "/db";
        sqlite.LogMode = logMode();
        auto c = initialize::InitDatabase("ranvex", sqlite);
        ASSERT_TRUE(c) << c.error().message;
        global::ConfigDb.store(*c);
        ASSERT_TRUE(initialize::RegisterConfigTables());
        auto a = initialize::InitDatabase("alarm", sqlite);
        ASSERT_TRUE(a) << a.error().message;
        global::AlarmDb.store(*a);
        ASSERT_TRUE(initialize::RegisterAlarmTables());
    }
    void TearDown() override {
        if (auto a = global::AlarmDb.exchange(nullptr)) a->Close();
        if (auto c = global::ConfigDb.exchange(nullptr)) c->Close();
    }
    virtual std::string logMode() const { return "silent"; }
    std::string configFile() const { return sqlite.Directory() + "/ranvex.db"; }
    std::string alarmFile() const { return sqlite.Directory() + "/alarm.db"; }

    TempDir dir;
    config::Sqlite sqlite;
};

}  // namespace ranvex::testing
