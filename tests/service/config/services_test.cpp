/*
 * Runs the configuration services against a SQLite store and checks the rules that reach beyond a
 * single row: period limits, dependent deletes, paging, copying a model's rows to a device,
 * batches, free queries and the application of system settings. Tests write through
 * ConfigServices, which works on the handle in global::ConfigDb, and read back through the
 * services or with Cli on the database file. The fixture's helpers build rows and reduce tables to
 * short texts, so a whole state can be compared at once. The database handle and the system
 * configuration loader are shared, so a test that replaces either puts it back or clears it at its
 * end.
 */
#include <algorithm>
#include <limits>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "service/service.h"
#include "service/store_fixture.h"
#include "support/stdout_capture.h"

namespace ranvex {
namespace {

using namespace models::config;
using models::common::Page;
using service::ConfigServices;
using testing::Cli;
using testing::ScopedLogCapture;

class ServicesTest : public testing::StoreTest {
public:
    // Codes of a table's rows, sorted, as "a,b,c".
    std::string codes(const std::string& table, const std::string& column = "code") {
        std::vector<std::string> out;
        // A value that is not text, such as NULL, appears as its JSON text instead of making the
        // conversion throw.
        for (const auto& r : Cli(configFile(), "SELECT " + column + " AS c FROM " + table))
            out.push_back(r["c"].is_string() ? r["c"].get<std::string>() : r["c"].dump());
        std::sort(out.begin(), out.end());
        std::string s;
        for (const auto& c : out) s += (s.empty() ? "" : ",") + c;
        return s;
    }
    uint64_t idOf(const std::string& table, const std::string& code, const std::string& column = "code") {
        auto rows = Cli(configFile(), "SELECT id FROM " + table + " WHERE " + column + " = '" + code + "'");
        // Without a matching row the answer is an id far above those the tests create, so a
        // mistyped code makes the operation under test miss.
        return rows.empty() ? 999999 : rows[0]["id"].get<uint64_t>();
    }
    // Sorted codes of every configuration table, "pis|models|devices|points|threshold tags".
    std::string state() {
        // Puts five subqueries into one SELECT, named t0 to t4, each joining the sorted codes of
        // one table. group_concat gives NULL for an empty table; ifnull turns that into an empty
        // text, so an empty model table reads "pi1,pi2||d1".
        std::string sql = "SELECT ";
        const char* parts[][2] = {{"code", "protocol_instance"}, {"code", "device_model"}, {"code", "device"},
                                  {"code", "point"}, {"tag", "alarm_threshold"}};
        for (size_t i = 0; i < 5; ++i)
            sql += std::string(i ? "," : "") + "(SELECT ifnull(group_concat(c), '') FROM (SELECT " + parts[i][0] +
                   " AS c FROM " + parts[i][1] + " ORDER BY 1)) AS t" + std::to_string(i);
        auto row = Cli(configFile(), sql).at(0);
        std::string out;
        for (size_t i = 0; i < 5; ++i) out += (i ? "|" : "") + row["t" + std::to_string(i)].get<std::string>();
        return out;
    }
    static Point point(std::string code, std::string model, std::string device, bool useAlarm = false) {
        Point p;
        // Copied before the next line moves the code away.
        p.Name = code;
        p.Code = std::move(code);
        p.ModelCode = std::move(model);
        p.DeviceCode = std::move(device);
        p.UseAlarm = useAlarm;
        return p;
    }
    static AlarmThreshold threshold(std::string point, std::string model, std::string device) {
        AlarmThreshold t;
        t.PointCode = std::move(point);
        t.ModelCode = std::move(model);
        t.DeviceCode = std::move(device);
        t.Type = "1";
        // Reads the fields of t because the parameters have been moved from. The owner comes
        // first: "d1/d1p1" for a device and "m1/mp1" for a model. state() shows these tags.
        t.Tag = t.DeviceCode.empty() ? t.ModelCode + "/" + t.PointCode : t.DeviceCode + "/" + t.PointCode;
        return t;
    }
};

TEST_F(ServicesTest, LowerLimitsOfPeriods) {
    struct PiCase {
        std::string name, protocol;
        int64_t period, want;
        int op;  // 0 Add, 1 BatchAdd, 2 Update
    };
    // The floor of 100 belongs to the exact protocol text "modbus": "Modbus" and "snmp" keep 50.
    // It applies in Add and BatchAdd but not in Update, and a period above it is left alone.
    const PiCase pis[] = {
        {"modbus add raised", "modbus", 50, 100, 0},  {"Modbus add kept", "Modbus", 50, 50, 0},
        {"snmp add kept", "snmp", 50, 50, 0},          {"modbus batch raised", "modbus", 10, 100, 1},
        {"modbus update kept", "modbus", 50, 50, 2},   {"modbus add above", "modbus", 150, 150, 0},
    };
    int n = 0;
    for (const auto& c : pis) {
        SCOPED_TRACE(c.name);
        ProtocolInstance pi;
        pi.Code = "pi" + std::to_string(++n);
        pi.Protocol = c.protocol;
        pi.Period = c.period;
        if (c.op == 1) {
            // The same code twice in one batch is a conflict. The lookup after it shows that the
            // first of the two was not kept either.
            EXPECT_FALSE(ConfigServices.ProtocolInstanceService.BatchAdd({pi, pi}));  // refused as a whole
            EXPECT_FALSE(ConfigServices.ProtocolInstanceService.QueryByCode(pi.Code));
            pi.Code += "b";
            // Copied after the code was changed, so the batch holds "pi4b" and "pi4b2", both new.
            ProtocolInstance other = pi;
            other.Code += "2";
            ASSERT_TRUE(ConfigServices.ProtocolInstanceService.BatchAdd({pi, other}));
            EXPECT_EQ(ConfigServices.ProtocolInstanceService.QueryByCode(other.Code)->Period, c.want);
        } else {
            ASSERT_TRUE(ConfigServices.ProtocolInstanceService.Add(pi));
            if (c.op == 2) {
                auto stored = ConfigServices.ProtocolInstanceService.QueryByCode(pi.Code);
                // Add stored 100 but left the 50 in pi, so this update really sends 50, and 50 is
                // what stays.
                pi.ID = stored->ID;
                ASSERT_TRUE(ConfigServices.ProtocolInstanceService.Update(pi));
            }
        }
        EXPECT_EQ(ConfigServices.ProtocolInstanceService.QueryByCode(pi.Code)->Period, c.want);
    }
    struct DevCase {
        int64_t pushType, pushPeriod, want;
    };
    // Push types 1 and 3 have a floor of 100; types 2 and 5 keep what they are given, even 0.
    const DevCase devs[] = {{3, 0, 100}, {1, 99, 100}, {2, 0, 0}, {5, 10, 10}, {1, 200, 200}};
    for (const auto& c : devs) {
        SCOPED_TRACE(std::to_string(c.pushType) + "/" + std::to_string(c.pushPeriod));
        Device d;
        d.Code = "d" + std::to_string(++n);
        d.PushType = c.pushType;
        d.PushPeriod = c.pushPeriod;
        ASSERT_TRUE(ConfigServices.DeviceService.Add(d));
        EXPECT_EQ(ConfigServices.DeviceService.QueryByCode(d.Code)->PushPeriod, c.want);
        // d still carries the period as configured, so Update and then BatchAdd each meet the
        // limit afresh and do not just repeat a value already raised.
        d.ID = ConfigServices.DeviceService.QueryByCode(d.Code)->ID;
        ASSERT_TRUE(ConfigServices.DeviceService.Update(d));
        EXPECT_EQ(ConfigServices.DeviceService.QueryByCode(d.Code)->PushPeriod, c.want);
        d.Code += "b";
        // With a new code and no id the device goes in as a new row, which tests the batch path
        // apart from the update.
        d.ID = 0;
        ASSERT_TRUE(ConfigServices.DeviceService.BatchAdd({d}));
        EXPECT_EQ(ConfigServices.DeviceService.QueryByCode(d.Code)->PushPeriod, c.want);
    }
}

TEST_F(ServicesTest, DeletesTakeTheirDependentRows) {
    struct Case {
        std::string name;
        // Takes the fixture so that a case can look up its ids with idOf when it runs, after the
        // rows have been added.
        std::function<Result<void>(ServicesTest&)> op;
        std::string want;  // pis | models | devices | points | thresholds
        bool ok = true;
    };
    // The starting state: pi1 owns d1 and d2, pi2 owns d3, and of the devices only d2 refers to
    // model m1. Points and thresholds belong either to a device or to the model.
    const std::string all = "pi1,pi2|m1|d1,d2,d3|d1p1,d1p2,d3p1,mp1,mp2|d1/d1p1,d1/d1p2,d3/d3p1,m1/mp1";
    // How far a delete reaches depends on its form. Deleting an instance takes its devices and
    // their points but leaves thresholds. Both DeleteAll forms empty the whole point table, model
    // and device points alike. Deleting a device by code takes its thresholds only when no model
    // code is given. An unknown instance code succeeds and changes nothing, while an unknown
    // device or point id answers NotFound.
    const Case cases[] = {
        {"instance with devices", [](auto&) { return ConfigServices.ProtocolInstanceService.Delete("pi1"); },
         "pi2|m1|d3|d3p1,mp1,mp2|d1/d1p1,d1/d1p2,d3/d3p1,m1/mp1"},
        {"instance unknown", [](auto&) { return ConfigServices.ProtocolInstanceService.Delete("nope"); }, all},
        {"all instances", [](auto&) { return ConfigServices.ProtocolInstanceService.DeleteAll(); },
         "|m1|||d1/d1p1,d1/d1p2,d3/d3p1,m1/mp1"},
        {"model by code", [](auto&) { return ConfigServices.DeviceModelService.DeleteByCode("m1"); },
         "pi1,pi2||d1,d2,d3|d1p1,d1p2,d3p1|d1/d1p1,d1/d1p2,d3/d3p1,m1/mp1"},
        {"models by codes", [](auto&) { return ConfigServices.DeviceModelService.DeleteByCodes({"m1", "x"}); },
         "pi1,pi2||d1,d2,d3|d1p1,d1p2,d3p1|d1/d1p1,d1/d1p2,d3/d3p1,m1/mp1"},
        {"all models", [](auto&) { return ConfigServices.DeviceModelService.DeleteAll(); },
         "pi1,pi2||d1,d2,d3||d1/d1p1,d1/d1p2,d3/d3p1,m1/mp1"},
        {"own device by id", [](auto& t) { return ConfigServices.DeviceService.DeleteById(t.idOf("device", "d1")); },
         "pi1,pi2|m1|d2,d3|d3p1,mp1,mp2|d3/d3p1,m1/mp1"},
        {"model device by id", [](auto& t) { return ConfigServices.DeviceService.DeleteById(t.idOf("device", "d2")); },
         "pi1,pi2|m1|d1,d3|d1p1,d1p2,d3p1,mp1,mp2|d1/d1p1,d1/d1p2,d3/d3p1,m1/mp1"},
        {"device id unknown", [](auto&) { return ConfigServices.DeviceService.DeleteById(424242); }, all, false},
        {"device by code with model", [](auto&) { return ConfigServices.DeviceService.DeleteByCode("d1", "m1"); },
         "pi1,pi2|m1|d2,d3|d3p1,mp1,mp2|d1/d1p1,d1/d1p2,d3/d3p1,m1/mp1"},
        {"device by code without model", [](auto&) { return ConfigServices.DeviceService.DeleteByCode("d1", ""); },
         "pi1,pi2|m1|d2,d3|d3p1,mp1,mp2|d3/d3p1,m1/mp1"},
        {"alarm point", [](auto& t) { return ConfigServices.PointService.Delete(t.idOf("point", "d1p1")); },
         "pi1,pi2|m1|d1,d2,d3|d1p2,d3p1,mp1,mp2|d1/d1p2,d3/d3p1,m1/mp1"},
        {"plain point", [](auto& t) { return ConfigServices.PointService.Delete(t.idOf("point", "d1p2")); },
         "pi1,pi2|m1|d1,d2,d3|d1p1,d3p1,mp1,mp2|d1/d1p1,d1/d1p2,d3/d3p1,m1/mp1"},
        {"model alarm point", [](auto& t) { return ConfigServices.PointService.Delete(t.idOf("point", "mp1")); },
         "pi1,pi2|m1|d1,d2,d3|d1p1,d1p2,d3p1,mp2|d1/d1p1,d1/d1p2,d3/d3p1,m1/mp1"},
        {"point id unknown", [](auto&) { return ConfigServices.PointService.Delete(424242); }, all, false},
        {"points by ids", [](auto& t) {
             // One known id is enough for success and 424242 is passed over. Only d1p1 uses
             // alarms, so only its threshold goes and d1/d1p2 stays.
             return ConfigServices.PointService.DeleteByIds({t.idOf("point", "d1p1"), t.idOf("point", "d1p2"), 424242});
         },
         "pi1,pi2|m1|d1,d2,d3|d3p1,mp1,mp2|d1/d1p2,d3/d3p1,m1/mp1"},
        {"points by unknown ids", [](auto&) { return ConfigServices.PointService.DeleteByIds({424242, 424243}); }, all,
         false},
        {"thresholds by ids", [](auto& t) {
             // Thresholds are found by tag here, and deleting them leaves their points in place.
             return ConfigServices.AlarmThresholdService.DeleteByIds(
                 {t.idOf("alarm_threshold", "d1/d1p1", "tag"), t.idOf("alarm_threshold", "d1/d1p2", "tag")});
         },
         "pi1,pi2|m1|d1,d2,d3|d1p1,d1p2,d3p1,mp1,mp2|d3/d3p1,m1/mp1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tables are emptied and filled again for each case, so no case sees what an earlier
        // one deleted.
        Cli(configFile(),
            "DELETE FROM protocol_instance; DELETE FROM device_model; DELETE FROM device; DELETE FROM point; "
            "DELETE FROM alarm_threshold");
        for (const char* code : {"pi1", "pi2"}) {
            ProtocolInstance pi;
            pi.Code = code;
            ASSERT_TRUE(ConfigServices.ProtocolInstanceService.Add(pi));
        }
        DeviceModel m;
        m.Code = "m1";
        ASSERT_TRUE(ConfigServices.DeviceModelService.Add(m));
        Device d1, d2, d3;
        d1.Code = "d1", d1.PiCode = "pi1";
        d2.Code = "d2", d2.PiCode = "pi1", d2.ModelCode = "m1";
        d3.Code = "d3", d3.PiCode = "pi2";
        // UseModelMethod stays 0, so d2 keeps its model code and no points are copied to it.
        ASSERT_TRUE(ConfigServices.DeviceService.BatchAdd({d1, d2, d3}));
        ASSERT_TRUE(ConfigServices.PointService.BatchAdd({point("mp1", "m1", "", true), point("mp2", "m1", ""),
                                                          point("d1p1", "", "d1", true), point("d1p2", "", "d1"),
                                                          point("d3p1", "", "d3", true)}));
        // d1p2 gets a threshold although it does not use alarms. The case "plain point" depends on
        // this: deleting that point leaves the threshold.
        ASSERT_TRUE(ConfigServices.AlarmThresholdService.BatchAdd({threshold("d1p1", "", "d1"),
                                                                   threshold("d1p2", "", "d1"),
                                                                   threshold("mp1", "m1", ""),
                                                                   threshold("d3p1", "", "d3")}));
        // Confirms the starting state first, so a later mismatch can only come from the operation.
        ASSERT_EQ(state(), all);
        auto r = c.op(*this);
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
        }
        // Checked after failures too: a delete that answers NotFound must leave the state as it
        // was.
        EXPECT_EQ(state(), c.want);
    }
}

TEST_F(ServicesTest, PagedModels) {
    std::vector<DeviceModel> models;
    // Codes run from m101 to m125, all of one width, so text order equals number order. Every
    // fifth model is named "five" and the first three use bacnet, which gives the filters known
    // counts.
    for (int i = 1; i <= 25; ++i) {
        DeviceModel m;
        m.Code = "m" + std::to_string(100 + i);
        m.Name = i % 5 == 0 ? "five" : "other";
        m.Protocol = i <= 3 ? "bacnet" : "modbus";
        models.push_back(m);
    }
    ASSERT_TRUE(ConfigServices.DeviceModelService.BatchAdd(models));
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct Case {
        std::string name;
        int64_t page, size;
        std::map<std::string, std::string> params;
        size_t rows;
        std::string first;
        Page want;
    };
    // The skip is (page - 1) * size: page 3 of ten skips 20 and begins at m121 with 5 rows left.
    // Page -2 of five gives -15, which counts as no skip. A product outside 64 bits gives no rows
    // instead, in either direction. Page number and size come back as given unless they were 0.
    const Case cases[] = {
        {"defaults", 0, 0, {}, 10, "m101", {1, 10, 25}},
        {"third page of ten", 3, 10, {}, 5, "m121", {3, 10, 25}},
        {"second page of twenty", 2, 20, {}, 5, "m121", {2, 20, 25}},
        {"past the end", 3, 20, {}, 0, "", {3, 20, 25}},
        {"negative size reads all", 1, -1, {}, 25, "m101", {1, -1, 25}},
        {"negative skip counts as none", -2, 5, {}, 5, "m101", {-2, 5, 25}},
        {"skip overflows", kMax, kMax, {}, 0, "", {kMax, kMax, 25}},
        {"skip overflows negative", std::numeric_limits<int64_t>::min(), 2, {}, 0, "",
         {std::numeric_limits<int64_t>::min(), 2, 25}},
        {"protocol filter", 1, 2, {{"protocol", "bacnet"}}, 2, "m101", {1, 2, 3}},
        {"two filters", 0, 0, {{"protocol", "modbus"}, {"name", "five"}}, 5, "m105", {1, 10, 5}},
        {"empty filter value still filters", 0, 0, {{"code", ""}}, 0, "", {1, 10, 0}},
        {"unknown filter ignored", 0, 0, {{"bogus", "x"}, {"name\" OR 1=1", "x"}}, 10, "m101", {1, 10, 25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 999 is a total sent by the caller. It has to be ignored, since the answer carries
        // the counted one.
        auto r = ConfigServices.DeviceModelService.QueryByPage({c.page, c.size, 999}, c.params);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->List.size(), c.rows);
        // front() needs a row, and several cases expect an empty page.
        if (!r->List.empty()) {
            EXPECT_EQ(r->List.front().Code, c.first);
        }
        EXPECT_EQ(r->Page.PageNum, c.want.PageNum);
        EXPECT_EQ(r->Page.PageSize, c.want.PageSize);
        EXPECT_EQ(r->Page.Total, c.want.Total);
    }
    auto byProtocol = ConfigServices.DeviceModelService.QueryByProtocol("bacnet");
    ASSERT_TRUE(byProtocol);
    ASSERT_EQ(byProtocol->size(), 3u);
    EXPECT_EQ(byProtocol->front().Code, "m101");
}

class ModelCopyTest : public ServicesTest {
protected:
    // The batch sizes are read from the statement log, so this fixture sets a mode in which
    // statements are written.
    std::string logMode() const override { return "Info"; }
};

TEST_F(ModelCopyTest, DeviceAddCopiesPointsInBatchesAndThresholds) {
    DeviceModel m;
    m.Code = "m";
    ASSERT_TRUE(ConfigServices.DeviceModelService.Add(m));
    std::vector<Point> pts;
    // 250 points do not divide evenly into batches of 100, so the copy has to produce 100, 100 and
    // a rest of 50.
    for (int i = 0; i < 250; ++i) pts.push_back(point("p" + std::to_string(i), "m", ""));
    ASSERT_TRUE(ConfigServices.PointService.BatchAdd(pts));
    ASSERT_TRUE(ConfigServices.AlarmThresholdService.BatchAdd(
        {threshold("p1", "m", ""), threshold("p2", "m", ""), threshold("p3", "m", "")}));
    Device d;
    d.Code = "dev";
    d.Name = "first";
    d.ModelCode = "m";
    // The copy needs both this flag and a model code.
    d.UseModelMethod = 1;
    {
        // The capture lives only inside this block, so it holds the output of the one Add.
        testing::StdoutCapture out;
        ASSERT_TRUE(ConfigServices.DeviceService.Add(d));
        // The statement log shows each batch as "[rows:<n>] INSERT INTO "point" ...".
        const std::string text = std::regex_replace(out.Text(), std::regex("\033\\[[0-9;]*m"), "");
        std::vector<size_t> batches;
        // The group in the expression picks out the row count. Colour sequences were removed
        // above, as any of them between the parts would keep the expression from matching.
        const std::regex insert(R"(\[rows:(\d+)\] INSERT INTO "point")");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), insert); it != std::sregex_iterator(); ++it)
            batches.push_back(std::stoul((*it)[1].str()));
        EXPECT_EQ(batches, (std::vector<size_t>{100, 100, 50}));
    }
    auto stored = ConfigServices.DeviceService.QueryByCode("dev");
    ASSERT_TRUE(stored);
    // After the copy the device stands on its own: its model code is cleared, and so are those of
    // its points and thresholds.
    EXPECT_EQ(stored->ModelCode, "");
    auto own = ConfigServices.PointService.QueryByModelOrDeviceCode("", "dev");
    ASSERT_EQ(own->size(), 250u);
    std::set<uint64_t> ids;
    for (const auto& p : *own) {
        EXPECT_EQ(p.ModelCode, "");
        ids.insert(p.ID);
    }
    EXPECT_EQ(ids.size(), 250u);
    // The model's points took the first 250 ids, so higher ones show that the copies are new rows
    // and not the model's rows moved over.
    EXPECT_GT(*ids.begin(), 250u);
    auto ths = ConfigServices.AlarmThresholdService.QueryByModelOrDeviceCode("", "dev");
    ASSERT_EQ(ths->size(), 3u);
    for (const auto& t : *ths) EXPECT_EQ(t.ModelCode, "");
    EXPECT_EQ(ConfigServices.PointService.QueryByModelOrDeviceCode("m", "")->size(), 250u);
    EXPECT_EQ(ConfigServices.AlarmThresholdService.QueryByModelOrDeviceCode("m", "")->size(), 3u);

    // Copying again on update meets every code: every batch is left out, the device is
    // still updated, and no thresholds are copied.
    d.ID = stored->ID;
    // d still has ModelCode "m" and UseModelMethod 1, because Add cleared the model code only in
    // the stored row. The update therefore tries the whole copy again.
    d.Name = "second";
    auto again = ConfigServices.DeviceService.Update(d);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(ConfigServices.DeviceService.QueryByCode("dev")->Name, "second");
    EXPECT_EQ(ConfigServices.PointService.QueryByModelOrDeviceCode("", "dev")->size(), 250u);
    EXPECT_EQ(ConfigServices.AlarmThresholdService.QueryByModelOrDeviceCode("", "dev")->size(), 3u);
}

// A batch of the copy that meets a code the device has already is left out as a whole; the
// copy goes on with the next batch and the device is stored.
TEST_F(ServicesTest, ClashingBatchOfACopyIsLeftOut) {
    DeviceModel m;
    m.Code = "m";
    ASSERT_TRUE(ConfigServices.DeviceModelService.Add(m));
    std::vector<Point> pts;
    for (int i = 0; i < 150; ++i) pts.push_back(point("p" + std::to_string(i), "m", ""));
    ASSERT_TRUE(ConfigServices.PointService.BatchAdd(pts));
    ASSERT_TRUE(ConfigServices.AlarmThresholdService.Add(threshold("p1", "m", "")));
    // The device owns this point before it is stored itself. p50 falls into the first batch, p0 to
    // p99, so exactly that batch clashes.
    ASSERT_TRUE(ConfigServices.PointService.Add(point("p50", "", "dev")));
    Device d;
    d.Code = "dev";
    d.ModelCode = "m";
    d.UseModelMethod = 1;
    auto r = ConfigServices.DeviceService.Add(d);
    ASSERT_TRUE(r) << r.error().message;
    // p50 of its own and the second batch, p100 to p149.
    EXPECT_EQ(ConfigServices.PointService.QueryByModelOrDeviceCode("", "dev")->size(), 51u);
    // p99 clashed with nothing itself; it is missing because its batch was dropped. p100 opens the
    // next batch and is there.
    EXPECT_EQ(ConfigServices.PointService.QueryByParams({{"device_code", "dev"}, {"code", "p99"}})->size(), 0u);
    EXPECT_EQ(ConfigServices.PointService.QueryByParams({{"device_code", "dev"}, {"code", "p100"}})->size(), 1u);
    // One stored batch is enough for the thresholds to be copied. When every batch clashes, as in
    // the repeated update of the test above, none are.
    EXPECT_EQ(ConfigServices.AlarmThresholdService.QueryByModelOrDeviceCode("", "dev")->size(), 1u);
    EXPECT_EQ(ConfigServices.DeviceService.QueryByCode("dev")->ModelCode, "");

    // A device that cannot be stored (its code is taken) stores nothing of its copy.
    auto retried = ConfigServices.DeviceService.Add(d);
    ASSERT_FALSE(retried);
    EXPECT_EQ(retried.error().kind, ErrorKind::Conflict);
    EXPECT_EQ(ConfigServices.PointService.QueryByModelOrDeviceCode("", "dev")->size(), 51u);
    EXPECT_EQ(ConfigServices.AlarmThresholdService.QueryByModelOrDeviceCode("", "dev")->size(), 1u);

    // In a batch the copying device is stored on its own, clash left out; the plain
    // devices are stored together afterwards.
    Device copying = d, plain;
    copying.Code = "dev2";
    plain.Code = "dev3";
    // This time the clash lies in the second batch, p100 to p149. The first one is stored, so the
    // device ends up with 100 copies and its own p120, 101 in all.
    ASSERT_TRUE(ConfigServices.PointService.Add(point("p120", "", "dev2")));
    auto batch = ConfigServices.DeviceService.BatchAdd({copying, plain});
    ASSERT_TRUE(batch) << batch.error().message;
    EXPECT_EQ(ConfigServices.PointService.QueryByModelOrDeviceCode("", "dev2")->size(), 101u);
    EXPECT_EQ(ConfigServices.DeviceService.QueryByCode("dev2")->ModelCode, "");
    EXPECT_TRUE(ConfigServices.DeviceService.QueryByCode("dev3"));

    // A model without rows: the device alone, without model code.
    DeviceModel empty;
    empty.Code = "empty";
    ASSERT_TRUE(ConfigServices.DeviceModelService.Add(empty));
    Device e;
    e.Code = "lonely";
    e.ModelCode = "empty";
    e.UseModelMethod = 1;
    ASSERT_TRUE(ConfigServices.DeviceService.Add(e));
    EXPECT_EQ(ConfigServices.DeviceService.QueryByCode("lonely")->ModelCode, "");
    // UseModelMethod without model code: a plain device.
    e.Code = "plain";
    e.ModelCode = "";
    ASSERT_TRUE(ConfigServices.DeviceService.Add(e));
    EXPECT_TRUE(ConfigServices.PointService.QueryByModelOrDeviceCode("", "plain")->empty());
}

// In the caller's transaction a batch save keeps its steps: a copying device that fails
// leaves nothing of its copy, the devices after it are stored, the first failure answered.
TEST_F(ServicesTest, BatchAddInTheCallersTransaction) {
    DeviceModel m;
    m.Code = "m";
    ASSERT_TRUE(ConfigServices.DeviceModelService.Add(m));
    ASSERT_TRUE(ConfigServices.PointService.Add(point("mp", "m", "")));
    ASSERT_TRUE(ConfigServices.AlarmThresholdService.Add(threshold("mp", "m", "")));
    Device taken;
    taken.Code = "taken";
    ASSERT_TRUE(ConfigServices.DeviceService.Add(taken));
    // clash takes over the code of a stored device, so its row cannot be inserted even though its
    // copy of the model's point could be.
    Device clash = taken, copying, plain;
    clash.ModelCode = copying.ModelCode = "m";
    clash.UseModelMethod = copying.UseModelMethod = 1;
    copying.Code = "copying";
    plain.Code = "plain";
    Result<void> inside;
    // Two results are kept apart: inside holds the batch's answer, while the lambda itself reports
    // success so that Write commits. Passing the failure on would not show what the batch had
    // kept.
    auto r = global::ConfigDb.load()->Write([&](platform::orm::Session& s) -> Result<void> {
        inside = ConfigServices.DeviceService.BatchAdd(s, {clash, copying, plain});
        return {};  // commits what the batch kept
    });
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_FALSE(inside);
    EXPECT_EQ(inside.error().kind, ErrorKind::Conflict);
    // The device "taken" is the one stored before the transaction; the other two come from the
    // batch, after the failed first entry.
    EXPECT_EQ(codes("device"), "copying,plain,taken");
    // The model's rows and the copy of "copying" only.
    EXPECT_EQ(Cli(configFile(), "SELECT device_code FROM point WHERE device_code != ''").dump(),
              R"([{"device_code":"copying"}])");
    EXPECT_EQ(Cli(configFile(), "SELECT device_code FROM alarm_threshold WHERE device_code != ''").dump(),
              R"([{"device_code":"copying"}])");
}

TEST_F(ServicesTest, BatchOfPointsIsAllOrNone) {
    // Occupies a code in the middle of the batch below, so that p0 to p119 come before the clash
    // and p121 to p149 after it.
    ASSERT_TRUE(ConfigServices.PointService.Add(point("p120", "", "dev")));
    std::vector<Point> pts;
    for (int i = 0; i < 150; ++i) pts.push_back(point("p" + std::to_string(i), "", "dev"));
    // A point that uses alarms is stored separately from the plain ones, so it survives their
    // failure.
    pts.push_back(point("alarmed", "", "dev", true));
    auto r = ConfigServices.PointService.BatchAdd(pts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Conflict);
    // The point with alarms was stored on its own; the 150 others not at all.
    EXPECT_EQ(codes("point"), "alarmed,p120");
}

TEST_F(ServicesTest, QueryByParams) {
    ASSERT_TRUE(ConfigServices.PointService.BatchAdd(
        {point("a", "", "d1"), point("b", "", "d2"), point("c", "m", ""), point("d", "", "d3")}));
    // Written past the services, because they never store NULL and the case for a null value needs
    // a row that has one.
    Cli(configFile(), "INSERT INTO point (name, code, model_code, device_code) VALUES ('n', 'nul', NULL, 'd9')");
    // Covers both the rows and the schema, so the comparison at the end shows that no query body
    // changed data or tables.
    auto snapshot = [&] {
        return Cli(configFile(), "SELECT * FROM point").dump() + Cli(configFile(), "SELECT * FROM sqlite_master").dump();
    };
    const std::string before = snapshot();
    struct Case {
        std::string name, body, want;  // want: codes, or "!" for an Invalid failure
    };
    // Keys must be column names of the table, such as device_code; anything else is Invalid. A
    // list matches any of its values, an empty list matches no row, and null asks for IS NULL. SQL
    // inside a value is compared as plain text and finds nothing. An empty text does not match
    // NULL, so "nul" is absent from the case with two conditions.
    const Case cases[] = {
        {"empty object", "{}", "a,b,c,d,nul"},
        {"null body", "null", "a,b,c,d,nul"},
        {"one value", R"({"device_code":"d1"})", "a"},
        {"list", R"({"device_code":["d1","d3","zz"]})", "a,d"},
        {"empty list matches nothing", R"({"device_code":[]})", ""},
        {"null is IS NULL", R"({"model_code":null})", "nul"},
        {"two conditions", R"({"model_code":"","device_code":"d2"})", "b"},
        {"number", R"({"start":0,"code":"c"})", "c"},
        {"bool", R"({"use_alarm":false,"code":["a","b"]})", "a,b"},
        {"hostile value", R"({"code":"a' OR '1'='1"})", ""},
        {"unknown column", R"({"nope":1})", "!"},
        {"JSON key is not a column", R"({"deviceCode":"d1"})", "!"},
        {"quote breaks out", R"({"name\" OR 1=1--":"x"})", "!"},
        {"union", R"({"id) UNION SELECT sql,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1 FROM sqlite_master --":1})", "!"},
        {"statement stacking", R"({"code; DROP TABLE point; --":"a"})", "!"},
        {"object value", R"({"code":{"x":1}})", "!"},
        {"not an object", R"(["code"])", "!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ConfigServices.PointService.QueryByParams(nlohmann::json::parse(c.body));
        if (c.want == "!") {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
            // A refused query has no rows to compare.
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        std::vector<std::string> got;
        for (const auto& p : *r) got.push_back(p.Code);
        // The cases list their codes sorted, so the result does not depend on the order of the
        // rows.
        std::sort(got.begin(), got.end());
        std::string s;
        for (const auto& g : got) s += (s.empty() ? "" : ",") + g;
        EXPECT_EQ(s, c.want);
    }
    EXPECT_EQ(snapshot(), before);
    ASSERT_TRUE(ConfigServices.AlarmThresholdService.Add(threshold("a", "", "d1")));
    EXPECT_EQ(ConfigServices.AlarmThresholdService.QueryByParams(nlohmann::json::parse(R"({"point_code":["a"]})"))->size(), 1u);
    EXPECT_FALSE(ConfigServices.AlarmThresholdService.QueryByParams(nlohmann::json::parse(R"({"pointCode":"a"})")));
}

TEST_F(ServicesTest, SystemConfigApplication) {
    std::vector<SystemConfig> applied;
    // The loader receives each configuration that the service applies. It is shared by the whole
    // class and captures a local by reference, so it must be cleared before the test ends.
    service::config::SystemConfigService::SetLoader([&](const SystemConfig& c) -> Result<void> {
        applied.push_back(c);
        return {};
    });
    auto& svc = ConfigServices.SystemConfigService;
    auto empty = svc.Query();
    ASSERT_TRUE(empty);
    // An empty table is no error: the answer is a default configuration, recognisable by id 0.
    EXPECT_EQ(empty->ID, 0u);
    SystemConfig a;
    a.CCode = "first";
    a.NameServers = "127.0.0.1:9876";
    SystemConfig b = a;
    b.CCode = "second";
    ASSERT_TRUE(svc.Add(a));
    ASSERT_TRUE(svc.Add(b));
    // Query keeps answering with the first row, while the loader was given the row just added.
    EXPECT_EQ(svc.Query()->CCode, "first");
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[1].CCode, "second");

    SystemConfig missing = a;
    missing.ID = 77;
    auto r = svc.Update(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(r.error().message, "record not found");
    // The unknown id fails before anything is applied, so the loader was not called a third time.
    EXPECT_EQ(applied.size(), 2u);

    SystemConfig upd;
    upd.ID = 1;
    upd.CCode = "edited";
    ASSERT_TRUE(svc.Update(upd));
    EXPECT_EQ(svc.Query()->NameServers, "");  // every column written, empty ones too
    EXPECT_EQ(applied.back().CCode, "edited");

    ASSERT_TRUE(svc.UpdateCcode("all"));
    // The collector code is written to both rows, and the configuration applied afterwards is the
    // one with id 1.
    EXPECT_EQ(codes("system_config", "c_code"), "all,all");
    EXPECT_EQ(applied.back().ID, 1u);

    service::config::SystemConfigService::SetLoader([](const SystemConfig&) -> Result<void> {
        return Fail(ErrorKind::Connect, "no producer");
    });
    EXPECT_FALSE(svc.Add(a));  // stored, then the failed application is reported
    // The third row is there although Add reported a failure: storing comes first and is not
    // undone when the loader fails.
    EXPECT_EQ(Cli(configFile(), "SELECT count(*) AS n FROM system_config")[0]["n"], 3);
    service::config::SystemConfigService::SetLoader(nullptr);
}

// Without a system configuration the collector code becomes the first one, and is applied.
TEST_F(ServicesTest, CollectorCodeOnAnEmptyStore) {
    std::vector<SystemConfig> applied;
    service::config::SystemConfigService::SetLoader([&](const SystemConfig& c) -> Result<void> {
        applied.push_back(c);
        return {};
    });
    auto& svc = ConfigServices.SystemConfigService;
    ASSERT_TRUE(svc.UpdateCcode("C9"));
    auto row = svc.Query();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->ID, 1u);
    EXPECT_EQ(row->CCode, "C9");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].CCode, "C9");
    // With a row present the code is changed in place, so the table still holds a single
    // configuration.
    ASSERT_TRUE(svc.UpdateCcode("C10"));
    EXPECT_EQ(codes("system_config", "c_code"), "C10");
    EXPECT_EQ(applied.back().CCode, "C10");
    service::config::SystemConfigService::SetLoader(nullptr);
}

TEST_F(ServicesTest, ImportRecords) {
    auto& svc = ConfigServices.ImportRecordService;
    ImportRecord rec;
    rec.FilePath = "configExcel/a.xlsx";
    // Add sets CreateTime itself. The bound lies one second back, so a time rounded down by less
    // than that still passes.
    auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(svc.Add(rec));
    EXPECT_EQ(rec.ID, 1u);
    ASSERT_TRUE(rec.CreateTime.set);
    EXPECT_GE(rec.CreateTime.instant, before);
    // Result and state are written by separate calls, and the checks below show that neither
    // disturbs the other or the creation time.
    ASSERT_TRUE(svc.UpdateResult(rec.ID, "line 1\nline 2\n"));
    ASSERT_TRUE(svc.UpdateState(rec.ID, 1));
    auto back = svc.Query(rec.ID);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Result, "line 1\nline 2\n");
    EXPECT_EQ(back->State, 1);
    EXPECT_EQ(back->CreateTime, rec.CreateTime);
    auto none = svc.Query(5);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "record not found");
}

TEST_F(ServicesTest, ClosedHandleAnswersClosed) {
    // Closes the store but leaves the handle in place, so the query meets a closed database and
    // must answer with an error.
    global::ConfigDb.load()->Close();
    auto r = ConfigServices.DeviceService.QueryByPi("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Closed);
    // The second way to have no store: the global handle is null. Add must answer Closed here too
    // and not dereference it.
    auto none = global::ConfigDb.exchange(nullptr);
    EXPECT_EQ(ConfigServices.DeviceService.Add({}).error().kind, ErrorKind::Closed);
    // Puts the handle back so that whatever runs after this test finds it again.
    global::ConfigDb.store(none);
}

}  // namespace
}  // namespace ranvex
