// Every entity through JSON, the store and back; empty values never stored as NULL;
// codes never changed by an update.
#include <gtest/gtest.h>

#include "models/config/alarm_threshold.h"
#include "models/config/device.h"
#include "models/config/device_model.h"
#include "models/config/import_record.h"
#include "models/config/point.h"
#include "models/config/protocol_instance.h"
#include "models/config/system_config.h"
#include "platform/orm/json.h"
#include "service/service.h"
#include "service/store_fixture.h"

namespace ranvex {
namespace {

namespace orm = platform::orm;
using namespace models::config;
using service::ConfigServices;
using testing::Cli;

// A JSON object with every key of the entity set to a value of its own.
template <class T>
nlohmann::ordered_json sample() {
    // Driven by the schema, so a column added to an entity is covered without touching the test.
    // The running number i makes the numeric values differ from column to column.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    int i = 0;
    for (const auto& c : T::Schema().info.columns) {
        ++i;
        std::string key(c.json);
        switch (c.type) {
            case orm::SqlType::Text: j[key] = "v-" + key + " 中文 <&>"; break;
            case orm::SqlType::Integer: j[key] = -1000 - i; break;
            // Larger than the highest signed 64-bit value, so a column that lost its unsigned
            // range on the way would come back changed.
            case orm::SqlType::Unsigned: j[key] = uint64_t{18000000000000000000ull} + static_cast<uint64_t>(i); break;
            // A quarter plus a whole number, such as 3.25, is exact in binary, so it can be
            // compared for equality after the store.
            case orm::SqlType::Real: j[key] = 0.25 + i; break;
            case orm::SqlType::Boolean: j[key] = true; break;
            case orm::SqlType::DateTime: j[key] = "2025-03-10T09:38:50.1234+08:00"; break;
        }
    }
    // Replaces the value set in the loop: with id 0 the store assigns the id itself. The key keeps
    // its place in the ordered object.
    j["id"] = 0;
    return j;
}

template <class T, class Add, class Read>
void roundTrip(Add add, Read read, std::vector<std::string> jsonOnly = {}) {
    // The path is JSON to entity, back to JSON, into the store and out again. The first comparison
    // isolates the JSON binding, so a failure in the last one points to the store.
    SCOPED_TRACE(std::string(T::TableName()));
    auto in = sample<T>();
    // These keys exist in JSON but are not kept by the store and come back as zero. Setting them
    // to zero beforehand lets the final comparison hold.
    for (const auto& k : jsonOnly) in[k] = 0;
    auto row = orm::FromJson<T>(in);
    ASSERT_TRUE(row) << row.error().message;
    EXPECT_EQ(orm::ToJson(*row), in);  // keys in field order, every key present
    ASSERT_TRUE(add(*row));
    auto back = read();
    ASSERT_TRUE(back) << back.error().message;
    auto want = in;
    // The row is the first of its table, so the id sent as 0 comes back as 1.
    want["id"] = 1;
    EXPECT_EQ(orm::ToJson(*back), want);
}

class EntitiesTest : public testing::StoreTest {};

TEST_F(EntitiesTest, EveryEntityRoundTripsThroughJsonAndTheStore) {
    // The lambda takes the row by value, so anything Add writes into it stays out of the
    // comparison.
    roundTrip<ProtocolInstance>([](auto r) { return ConfigServices.ProtocolInstanceService.Add(r); },
                                [] { return ConfigServices.ProtocolInstanceService.Query(1); });
    roundTrip<DeviceModel>([](auto r) { return ConfigServices.DeviceModelService.Add(r); },
                           [] { return ConfigServices.DeviceModelService.Query(1); });
    // useModelMethod is not stored, hence its place in the list of JSON-only keys. Its zero also
    // keeps Add from copying a model's rows and clearing the model code.
    roundTrip<Device>([](auto r) { return ConfigServices.DeviceService.Add(r); },
                      [] { return ConfigServices.DeviceService.Query(1); }, {"useModelMethod"});
    roundTrip<Point>([](auto r) { return ConfigServices.PointService.Add(r); },
                     [] { return ConfigServices.PointService.Query(1); });
    roundTrip<AlarmThreshold>([](auto r) { return ConfigServices.AlarmThresholdService.Add(r); },
                              [] { return ConfigServices.AlarmThresholdService.Query(1); });
    roundTrip<SystemConfig>([](auto r) { return ConfigServices.SystemConfigService.Add(r); },
                            [] { return ConfigServices.SystemConfigService.Query(); });
    roundTrip<ImportRecord>([](auto r) { return ConfigServices.ImportRecordService.Add(r); },
                            [] { return ConfigServices.ImportRecordService.Query(1); });
}

TEST_F(EntitiesTest, JsonBindingRules) {
    struct Case {
        std::string name;
        std::string body;
        bool ok;
    };
    // Values are not converted between types: "1" is no number, 1.5 is not cut to 1 and -1 does
    // not wrap round in an unsigned field. A null, for a key or for the whole body, leaves the
    // fields as they are.
    const Case cases[] = {
        {"other letter case binds", R"({"PiCode":"a","NAME":"n"})", true},
        {"unknown key ignored", R"({"nope":1})", true},
        {"null key leaves zero", R"({"name":null})", true},
        {"null body", "null", true},
        {"number for text", R"({"name":5})", false},
        {"text for number", R"({"state":"1"})", false},
        {"fraction for integer", R"({"state":1.5})", false},
        {"negative unsigned", R"({"location":-1})", false},
        {"text for bool", R"({"pushToMq":"true"})", false},
        {"array body", "[]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = orm::FromJson<Device>(nlohmann::json::parse(c.body));
        EXPECT_EQ(r.has_value(), c.ok);
        if (!r) {
            EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
        }
    }
    auto d = orm::FromJson<Device>(nlohmann::json::parse(R"({"PiCode":"a","NAME":"n","piCode":"b"})"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->PiCode, "b");  // the exact key wins
    EXPECT_EQ(d->Name, "n");
    // A time that cannot be parsed is refused; it does not fall back to the unset time.
    auto t = orm::FromJson<ImportRecord>(nlohmann::json::parse(R"({"createTime":"yesterday"})"));
    EXPECT_FALSE(t);
    AlarmThreshold th;
    th.TopLimit = 30;
    th.BottomLimit = -0.5;
    auto j = orm::ToJson(th).dump();
    // The comma belongs to the search text: it rules out 30.0, so a whole number must be written
    // without a fraction.
    EXPECT_NE(j.find(R"("topLimit":30,)"), std::string::npos) << j;
    EXPECT_NE(j.find(R"("bottomLimit":-0.5,)"), std::string::npos) << j;
}

TEST_F(EntitiesTest, EmptyValuesAreNeverStoredAsNull) {
    ASSERT_TRUE(ConfigServices.ProtocolInstanceService.Add({}));
    // Needs a code of its own, because the instance added above already holds the empty one. It
    // goes through BatchAdd so that this way of inserting is covered too.
    ProtocolInstance second;
    second.Code = "b";
    ASSERT_TRUE(ConfigServices.ProtocolInstanceService.BatchAdd({second}));
    ASSERT_TRUE(ConfigServices.DeviceModelService.Add({}));
    ASSERT_TRUE(ConfigServices.DeviceService.Add({}));
    ASSERT_TRUE(ConfigServices.PointService.Add({}));
    ASSERT_TRUE(ConfigServices.AlarmThresholdService.Add({}));
    ASSERT_TRUE(ConfigServices.SystemConfigService.Add({}));
    ImportRecord rec;
    ASSERT_TRUE(ConfigServices.ImportRecordService.Add(rec));
    for (const orm::TableInfo* t :
         {&ProtocolInstance::Schema().info, &DeviceModel::Schema().info, &Device::Schema().info,
          &Point::Schema().info, &AlarmThreshold::Schema().info, &SystemConfig::Schema().info,
          &ImportRecord::Schema().info}) {
        // Starts from a false condition and adds one IS NULL test per stored column, so the count
        // is the number of rows with a NULL in any of them. Columns that are not stored are passed
        // over, as the table does not hold them.
        std::string sql = "SELECT count(*) AS n FROM \"" + std::string(t->name) + "\" WHERE 0";
        for (const auto& c : t->columns)
            if (c.Stored()) sql += " OR \"" + std::string(c.name) + "\" IS NULL";
        EXPECT_EQ(Cli(configFile(), sql)[0]["n"], 0) << t->name;
    }
    // typeof gives "text" for an empty string and "null" for NULL, which tells the two apart
    // directly.
    EXPECT_EQ(Cli(configFile(), "SELECT typeof(name) AS t FROM device")[0]["t"], "text");
    auto d = ConfigServices.DeviceService.Query(1);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->UseModelMethod, 0);
}

TEST_F(EntitiesTest, CodesSurviveUpdates) {
    struct Case {
        std::string table;
        std::function<Result<void>(std::string code, std::string name)> add, update;
    };
    // Each pair works on a different table, so the row added first has id 1 there and the update
    // can name it without a lookup.
    const Case cases[] = {
        {"protocol_instance",
         [](auto c, auto n) { ProtocolInstance r; r.Code = c; r.Name = n; return ConfigServices.ProtocolInstanceService.Add(r); },
         [](auto c, auto n) { ProtocolInstance r; r.ID = 1; r.Code = c; r.Name = n; return ConfigServices.ProtocolInstanceService.Update(r); }},
        {"device_model",
         [](auto c, auto n) { DeviceModel r; r.Code = c; r.Name = n; return ConfigServices.DeviceModelService.Add(r); },
         [](auto c, auto n) { DeviceModel r; r.ID = 1; r.Code = c; r.Name = n; return ConfigServices.DeviceModelService.Update(r); }},
        {"device",
         [](auto c, auto n) { Device r; r.Code = c; r.Name = n; return ConfigServices.DeviceService.Add(r); },
         [](auto c, auto n) { Device r; r.ID = 1; r.Code = c; r.Name = n; return ConfigServices.DeviceService.Update(r); }},
        {"point",
         [](auto c, auto n) { Point r; r.Code = c; r.Name = n; return ConfigServices.PointService.Add(r); },
         [](auto c, auto n) { Point r; r.ID = 1; r.Code = c; r.Name = n; return ConfigServices.PointService.Update(r); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.table);
        ASSERT_TRUE(c.add("c1", "before"));
        // The update succeeds although it carries another code: the code is silently left as it
        // was, and only the name changes.
        ASSERT_TRUE(c.update("c2", "after"));
        auto rows = Cli(configFile(), "SELECT code, name FROM " + c.table);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["code"], "c1");
        EXPECT_EQ(rows[0]["name"], "after");
    }
    // A threshold has no insert-only column: its owner and point codes change.
    AlarmThreshold t;
    t.PointCode = "p1";
    ASSERT_TRUE(ConfigServices.AlarmThresholdService.Add(t));
    t.ID = 1;
    t.PointCode = "p2";
    ASSERT_TRUE(ConfigServices.AlarmThresholdService.Update(t));
    EXPECT_EQ(ConfigServices.AlarmThresholdService.Query(1)->PointCode, "p2");
}

TEST_F(EntitiesTest, UniqueCodes) {
    DeviceModel m;
    m.Code = "m";
    ASSERT_TRUE(ConfigServices.DeviceModelService.Add(m));
    // The same model is offered twice; its code is unique and the second attempt answers Conflict.
    auto again = ConfigServices.DeviceModelService.Add(m);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::Conflict);
    Point p;
    p.Code = "p";
    p.ModelCode = "m";
    ASSERT_TRUE(ConfigServices.PointService.Add(p));
    // Neither code nor owner has changed, so the point is refused. The next lines move it from
    // model m to device d, where the same code is free.
    EXPECT_FALSE(ConfigServices.PointService.Add(p));
    p.ModelCode = "";
    p.DeviceCode = "d";
    EXPECT_TRUE(ConfigServices.PointService.Add(p));  // same code under another owner
    // Two points exist by now, one under the model and one under the device. Naming both owners
    // still gives a single point, not the two together.
    EXPECT_EQ(ConfigServices.PointService.QueryByModelOrDeviceCode("m", "d")->size(), 1u);
    EXPECT_EQ(ConfigServices.PointService.QueryByModelOrDeviceCode("", "d")->size(), 1u);
    EXPECT_EQ(ConfigServices.PointService.QueryByModelOrDeviceCode("", "")->size(), 1u);  // model points
}

}  // namespace
}  // namespace ranvex
