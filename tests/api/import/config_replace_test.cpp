#include "api/import/config_replace.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "service/config/alarm_threshold_service.h"
#include "service/config/device_model_service.h"
#include "service/config/device_service.h"
#include "service/config/point_service.h"
#include "service/config/protocol_instance_service.h"
#include "service/store_fixture.h"

namespace ranvex::api {
namespace {

namespace sc = service::config;
using models::config::AlarmThreshold;
using models::config::Device;
using models::config::DeviceModel;
using models::config::Point;
using models::config::ProtocolInstance;

const char* const kTables[] = {"protocol_instance", "device_model", "device", "point", "alarm_threshold"};

class ReplaceTest : public testing::StoreTest {
protected:
    // A configuration in place before the import, with a model threshold that survives it.
    void seed() {
        ProtocolInstance pi;
        pi.Code = "old1";
        pi.Protocol = "modbus";
        pi.Period = 1000;
        ASSERT_TRUE(sc::ProtocolInstanceService{}.Add(pi));
        DeviceModel m;
        m.Code = "mm";
        m.Protocol = "modbus";
        ASSERT_TRUE(sc::DeviceModelService{}.Add(m));
        Point mp;
        mp.Code = "oldmp";
        mp.ModelCode = "mm";
        ASSERT_TRUE(sc::PointService{}.Add(mp));
        Device d;
        d.Code = "oldd";
        d.PiCode = "old1";
        ASSERT_TRUE(sc::DeviceService{}.Add(d));
        Point p;
        p.Code = "oldp";
        p.DeviceCode = "oldd";
        ASSERT_TRUE(sc::PointService{}.Add(p));
        AlarmThreshold t;
        t.ModelCode = "mm";
        t.PointCode = "oldmp";
        t.Type = "0";
        ASSERT_TRUE(sc::AlarmThresholdService{}.Add(t));
    }

    // Rows of every table without ids and times, sorted.
    std::vector<std::string> dump() {
        std::vector<std::string> out;
        for (const char* table : kTables) {
            for (auto row : testing::Cli(configFile(), std::string("SELECT * FROM ") + table)) {
                row.erase("id");
                for (auto it = row.begin(); it != row.end();) {
                    if (it.key().ends_with("_time") || it.key().ends_with("_at")) {
                        it = row.erase(it);
                    } else {
                        ++it;
                    }
                }
                out.push_back(std::string(table) + " " + row.dump());
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    void clear() {
        for (const char* table : kTables) testing::Cli(configFile(), std::string("DELETE FROM ") + table);
    }
};

ConfigRecords workbookRecords() {
    ConfigRecords r;
    ProtocolInstance mb;
    mb.Code = "mb1";
    mb.Protocol = "modbus";
    mb.Period = 50;  // raised to 100
    ProtocolInstance iec = mb;
    iec.Code = "iec1";
    iec.Protocol = "iec104";  // kept at 50
    r.instances = {mb, iec};
    DeviceModel m;
    m.Code = "mm";
    m.Protocol = "modbus";
    r.models = {m};
    Device plain;
    plain.Code = "d1";
    plain.PiCode = "mb1";
    plain.PushType = 1;
    plain.PushPeriod = 10;  // raised to 100
    Device copying;
    copying.Code = "d2";
    copying.PiCode = "mb1";
    copying.ModelCode = "mm";
    copying.UseModelMethod = 1;  // takes the model's stored thresholds, keeps no model code
    r.devices = {plain, copying};
    Point alarmed;
    alarmed.Code = "p1";
    alarmed.DeviceCode = "d1";
    alarmed.UseAlarm = true;
    Point quiet;
    quiet.Code = "p2";
    quiet.DeviceCode = "d1";
    Point model;
    model.Code = "mp";
    model.ModelCode = "mm";
    r.points = {quiet, alarmed, model};
    AlarmThreshold t;
    t.DeviceCode = "d1";
    t.PointCode = "p1";
    t.Type = "1";
    r.thresholds = {t};
    return r;
}

// The one-transaction replacement stores exactly what the store services' deletes and
// batch saves store, each in a transaction of its own, in the order of the import.
TEST_F(ReplaceTest, StoresWhatTheServicesStore) {
    seed();
    auto records = workbookRecords();
    ASSERT_TRUE(sc::ProtocolInstanceService{}.DeleteAll());
    ASSERT_TRUE(sc::DeviceModelService{}.DeleteAll());
    ASSERT_TRUE(sc::ProtocolInstanceService{}.BatchAdd(records.instances));
    ASSERT_TRUE(sc::DeviceModelService{}.BatchAdd(records.models));
    ASSERT_TRUE(sc::DeviceService{}.BatchAdd(records.devices));
    ASSERT_TRUE(sc::PointService{}.BatchAdd(records.points));
    ASSERT_TRUE(sc::AlarmThresholdService{}.BatchAdd(records.thresholds));
    auto byServices = dump();

    clear();
    seed();
    auto failed = ReplaceConfiguration(records);
    ASSERT_FALSE(failed) << failed->error.message;
    EXPECT_EQ(dump(), byServices);

    auto copied = testing::Cli(configFile(), "SELECT device_code, model_code FROM alarm_threshold WHERE point_code = 'oldmp'");
    EXPECT_EQ(copied.size(), 2u);  // the model's and the copy of d2
    auto d2 = testing::Cli(configFile(), "SELECT model_code FROM device WHERE code = 'd2'");
    ASSERT_EQ(d2.size(), 1u);
    EXPECT_EQ(d2[0]["model_code"], "");
}

// Any failing step leaves every table as it was and names the step.
TEST_F(ReplaceTest, FailureRollsEverythingBack) {
    struct Case {
        const char* table;
        const char* when;  // which inserts the trigger refuses
        ReplaceStep step;
    };
    const Case cases[] = {
        {"protocol_instance", "1", ReplaceStep::Instances},
        {"device_model", "1", ReplaceStep::Models},
        {"device", "1", ReplaceStep::Devices},
        {"point", "1", ReplaceStep::Points},
        {"alarm_threshold", "NEW.point_code = 'p1'", ReplaceStep::Thresholds},
    };
    seed();
    auto before = dump();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.table) + " when " + c.when);
        std::string trigger = std::string("refuse_") + c.table;
        testing::Cli(configFile(), "CREATE TRIGGER " + trigger + " BEFORE INSERT ON " + c.table + " WHEN " +
                                       c.when + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        auto failed = ReplaceConfiguration(workbookRecords());
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->step, c.step);
        EXPECT_NE(failed->error.message.find("refused"), std::string::npos) << failed->error.message;
        EXPECT_EQ(dump(), before);
        testing::Cli(configFile(), "DROP TRIGGER " + trigger);
    }
}

// An error after which SQLite ends the whole transaction by itself (here RAISE(ROLLBACK) on
// one device of several that each take a savepoint) fails the replacement as a whole:
// no later step opens a transaction of its own, nothing is stored, the code included.
TEST_F(ReplaceTest, TransactionEndedByTheDatabaseFailsTheWholeReplacement) {
    seed();
    auto records = workbookRecords();
    for (const char* code : {"d3", "d4", "d5"}) {
        Device d = records.devices[1];  // copies the model: a savepoint each
        d.Code = code;
        records.devices.push_back(d);
    }
    for (const auto& [when, step] : {std::pair{"NEW.code = 'd4'", ReplaceStep::Devices},
                                     std::pair{"NEW.code = 'p2'", ReplaceStep::Points}}) {
        SCOPED_TRACE(when);
        auto before = dump();
        const char* table = step == ReplaceStep::Devices ? "device" : "point";
        testing::Cli(configFile(), std::string("CREATE TRIGGER end_tx BEFORE INSERT ON ") + table + " WHEN " + when +
                                       " BEGIN SELECT RAISE(ROLLBACK, 'ended'); END;");
        CollectorCodeChange code{"C9", std::nullopt};
        auto failed = ReplaceConfiguration(records, &code);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->step, step);
        EXPECT_EQ(dump(), before);
        EXPECT_TRUE(testing::Cli(configFile(), "SELECT id FROM system_config").empty());
        testing::Cli(configFile(), "DROP TRIGGER end_tx");
    }
}

// The collector code is stored with the replacement, and only with it.
TEST_F(ReplaceTest, CollectorCodeIsStoredInTheSameTransaction) {
    seed();
    testing::Cli(configFile(), "CREATE TRIGGER refuse BEFORE INSERT ON point WHEN NEW.code = 'p1'"
                               " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    CollectorCodeChange code{"C1", std::nullopt};
    ASSERT_TRUE(ReplaceConfiguration(workbookRecords(), &code));
    EXPECT_TRUE(testing::Cli(configFile(), "SELECT id FROM system_config").empty());

    testing::Cli(configFile(), "DROP TRIGGER refuse");
    ASSERT_FALSE(ReplaceConfiguration(workbookRecords(), &code));
    EXPECT_FALSE(code.failed);
    EXPECT_EQ(testing::Cli(configFile(), "SELECT c_code FROM system_config"), nlohmann::json::parse(R"([{"c_code":"C1"}])"));

    // A code that alone cannot be stored leaves the rest stored and says so.
    testing::Cli(configFile(), "CREATE TRIGGER refuse_code BEFORE UPDATE ON system_config"
                               " BEGIN SELECT RAISE(ABORT, 'no code'); END;");
    code = {"C2", std::nullopt};
    ASSERT_FALSE(ReplaceConfiguration(workbookRecords(), &code));
    ASSERT_TRUE(code.failed);
    EXPECT_NE(code.failed->message.find("no code"), std::string::npos);
    EXPECT_EQ(testing::Cli(configFile(), "SELECT c_code FROM system_config"), nlohmann::json::parse(R"([{"c_code":"C1"}])"));
}

// The import's model copy is the service's: a batch of the copy that cannot be stored is
// left out and the import goes on.
TEST_F(ReplaceTest, CopyLeavesOutABatchThatCannotBeStored) {
    seed();
    testing::Cli(configFile(), "CREATE TRIGGER refuse_copy BEFORE INSERT ON alarm_threshold WHEN NEW.device_code = 'd2'"
                               " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto failed = ReplaceConfiguration(workbookRecords());
    ASSERT_FALSE(failed) << failed->error.message;
    auto d2 = testing::Cli(configFile(), "SELECT model_code FROM device WHERE code = 'd2'");
    ASSERT_EQ(d2.size(), 1u);
    EXPECT_EQ(d2[0]["model_code"], "");
    EXPECT_TRUE(testing::Cli(configFile(), "SELECT id FROM alarm_threshold WHERE device_code = 'd2'").empty());
    EXPECT_EQ(testing::Cli(configFile(), "SELECT id FROM alarm_threshold WHERE device_code = 'd1'").size(), 1u);
}

}  // namespace
}  // namespace ranvex::api
