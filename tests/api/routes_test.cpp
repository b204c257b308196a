// The route table over real HTTP against a small fixture database.

#include <future>
#include <optional>

#include "api/api.h"
#include "api/api_fixture.h"
#include "service/alarm/alarm_service.h"
#include "service/config/alarm_threshold_service.h"
#include "service/config/device_model_service.h"
#include "service/config/device_service.h"
#include "service/config/import_record_service.h"
#include "service/config/point_service.h"
#include "service/config/protocol_instance_service.h"
#include "service/config/system_config_service.h"

namespace ranvex::testing {
namespace {

using nlohmann::json;

// pi1 (modbus, SNMP secrets set), model m1 with point mp1, device d1 on pi1 with point p1
// and threshold 1, alarm 1 of d1/p1, system configuration 1, import record 1.
void Seed() {
    // The rows are the first in their tables, so the route cases can address them as id 1. Each
    // call needs an empty store, because a second "pi1" would be refused, as the /pi/add row with
    // that code shows.
    models::config::ProtocolInstance pi;
    pi.Code = "pi1";
    pi.Name = "PI 1";
    pi.Protocol = "modbus";
    pi.AuthPassword = "auth-secret";
    pi.PrivPassword = "priv-secret";
    pi.Period = 1000;
    ASSERT_TRUE(service::config::ProtocolInstanceService{}.Add(pi));
    models::config::DeviceModel m;
    m.Code = "m1";
    m.Name = "M1";
    m.Protocol = "modbus";
    ASSERT_TRUE(service::config::DeviceModelService{}.Add(m));
    models::config::Device d;
    d.Code = "d1";
    d.Name = "D1";
    d.PiCode = "pi1";
    ASSERT_TRUE(service::config::DeviceService{}.Add(d));
    models::config::Point p;
    p.Code = "p1";
    p.Name = "P1";
    p.DeviceCode = "d1";
    ASSERT_TRUE(service::config::PointService{}.Add(p));
    // A point belongs to a device through DeviceCode or to a model through ModelCode. This one is
    // added after p1, so p1 is point 1 and mp1 is point 2; the {"ids":[1,2]} row relies on both.
    models::config::Point mp;
    mp.Code = "mp1";
    mp.Name = "MP1";
    mp.ModelCode = "m1";
    ASSERT_TRUE(service::config::PointService{}.Add(mp));
    models::config::AlarmThreshold t;
    t.DeviceCode = "d1";
    t.PointCode = "p1";
    t.Type = "1";
    ASSERT_TRUE(service::config::AlarmThresholdService{}.Add(t));
    models::alarm::Alarm a;
    a.DeviceCode = "d1";
    a.PointCode = "p1";
    a.Level = "2";
    a.Type = "point";
    a.State = "0";
    ASSERT_TRUE(service::alarm::AlarmService{}.Add(a));
    models::config::SystemConfig sc;
    sc.CCode = "C1";
    ASSERT_TRUE(service::config::SystemConfigService{}.Add(sc));
    models::config::ImportRecord r;
    r.FilePath = "configExcel/a.xlsx";
    ASSERT_TRUE(service::config::ImportRecordService{}.Add(r));
}

// One request with the answer it must get. The HTTP status and the envelope code are separate:
// most failures expect code 500 inside a response of status 200, and only rows that name 400
// differ. Since status comes last and has a default, rows may leave it out.
struct RouteCase {
    const char* method;
    std::string target;
    std::optional<std::string> body;  // none: no body sent
    int code;                         // envelope code
    std::string message;              // exact, or a prefix when it ends in "…"
    int status = 200;
};

// gtest finds this operator through the namespace of RouteCase and prints the parameter with it;
// without it a failing row would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const RouteCase& c) {
    return os << c.method << " " << c.target << " " << c.body.value_or("<none>");
}

// As it ends in the ellipsis, a row using it only requires the message to start with "json: ".
constexpr const char* kReader = "json: …";  // a binding failure answers the reader's text

// Rows for the two groups that share paths and messages, so only the group name and the add body
// vary. The update body carries both "pointCode" and "code" to serve either record type. A body
// that cannot be read gets status 400 on the two query routes, but status 200 with the reader's
// text on add. In queryByParams the keys name columns, and a key such as "1=1 or device_code" must
// fail. Deleting needs an id or a non-empty ids list; a code alone is refused.
std::vector<RouteCase> pointGroupCases(const std::string& g, const std::string& addBody) {
    return {
        {"GET", "/" + g + "/query/1", {}, 200, "查询点位成功"},
        {"GET", "/" + g + "/query/x1", {}, 500, "点位查询参数错误"},
        {"GET", "/" + g + "/query/99", {}, 500, "操作失败"},
        {"POST", "/" + g + "/queryByModelOrDeviceCode", R"({"deviceCode":"d1"})", 200, "操作成功"},
        {"POST", "/" + g + "/queryByModelOrDeviceCode", R"({"deviceCode":1})", 500, "参数异常", 400},
        {"POST", "/" + g + "/queryByParams", R"({"device_code":"d1"})", 200, "操作成功"},
        {"POST", "/" + g + "/queryByParams", R"({"1=1 or device_code":"d1"})", 500, "操作失败"},
        {"POST", "/" + g + "/queryByParams", "[", 500, "参数异常", 400},
        {"POST", "/" + g + "/add", addBody, 200, "新增监测点成功"},
        {"POST", "/" + g + "/add", R"({"deviceCode":7})", 500, kReader},
        {"POST", "/" + g + "/update", R"({"id":1,"deviceCode":"d1","pointCode":"p1","code":"p1"})", 200, "更新监测点成功"},
        {"POST", "/" + g + "/delete", R"({"id":1})", 200, "删除监测点成功"},
        {"POST", "/" + g + "/delete", R"({"code":"p1"})", 500, "监测点删除参数错误"},
        {"POST", "/" + g + "/deleteByIds", R"({"ids":[1,2]})", 200, "删除监测点成功"},
        {"POST", "/" + g + "/deleteByIds", R"({"ids":[]})", 500, "监测点删除参数错误"},
        {"POST", "/" + g + "/deleteByIds", R"({})", 500, "监测点删除参数错误"},
    };
}

// Builds the rows for both the parameterised test and the coverage check below. Each row runs as a
// test of its own that seeds first, so a delete in one row does not affect the next and their
// order is free. A new API route needs at least one row here, or EveryRouteHasACase fails.
std::vector<RouteCase> AllRouteCases() {
    // An empty {} as body means that none is sent, while "" sends an empty one. Protocol names are
    // compared exactly: "modbus" starts, "Modbus" is a parameter error. Empty lists differ between
    // groups: "codes":[] on /deviceModel/delete succeeds as a batch of nothing, "ids":[] on
    // /alarm/delete fails as a batch, and null counts as a missing parameter in both. Stopping an
    // instance that does not exist succeeds, whereas enabling one fails.
    std::vector<RouteCase> cases = {
        {"GET", "/pi/query/1", {}, 200, "查询协议实例成功"},
        {"GET", "/pi/query/abc", {}, 500, "查询参数错误"},
        {"GET", "/pi/query/99", {}, 500, "操作失败"},
        {"POST", "/pi/queryAll", {}, 200, "操作成功"},
        {"POST", "/pi/queryAll", "not json", 200, "操作成功"},
        {"POST", "/pi/add", R"({"code":"pi2","name":"PI 2","protocol":"snmp"})", 200, "新增协议实例成功"},
        {"POST", "/pi/add", R"({"code":"pi1","name":"again"})", 500, "新增协议实例失败"},
        {"POST", "/pi/update", R"({"id":1,"name":"renamed","protocol":"modbus"})", 200, "更新协议实例成功"},
        {"POST", "/pi/update", R"({"id":"1"})", 500, kReader},
        {"POST", "/pi/delete", R"({"code":"pi1"})", 200, "删除协议实例成功"},
        {"POST", "/pi/delete", R"({"id":1})", 500, "协议实例删除参数错误"},
        {"POST", "/pi/start", R"({"protocol":"modbus","code":"pi1"})", 200, "启动协议实例成功"},
        {"POST", "/pi/start", R"({"protocol":"Modbus","code":"pi1"})", 500, "启动的协议参数错误"},
        {"POST", "/pi/stop", R"({"protocol":"snmp","code":"nope"})", 200, "停止协议实例成功"},
        {"POST", "/pi/stop", R"({"protocol":"","code":"pi1"})", 500, "停止的协议参数错误"},
        {"POST", "/pi/restart", R"({"protocol":"bacnet","code":"pi1"})", 200, "重启协议实例成功"},
        {"POST", "/pi/restart", R"({"protocol":"BACnet","code":"pi1"})", 500, "重启协议实例的参数错误"},
        {"GET", "/pi/enable/pi1", {}, 200, "启用协议实例配置成功"},
        {"GET", "/pi/enable/nope", {}, 500, "操作失败"},
        {"GET", "/pi/disable/pi1", {}, 200, "禁用协议实例配置成功"},
        {"GET", "/pi/disable/nope", {}, 500, "操作失败"},
        {"POST", "/pi/writeData", "[]", 200, "写入数据指令处理完成，请等待指令执行"},
        {"POST", "/pi/writeData", "null", 200, "写入数据指令处理完成，请等待指令执行"},
        {"POST", "/pi/writeData", R"([{"piCode":"nope","devices":[]}])", 500, "协议实例(code=nope)不存在"},
        {"POST", "/pi/writeData", R"({"piCode":"nope"})", 500, kReader},

        {"GET", "/deviceModel/query/1", {}, 200, "查询设备模型成功"},
        {"GET", "/deviceModel/query/-1", {}, 500, "查询参数错误"},
        {"GET", "/deviceModel/query/99", {}, 500, "操作失败"},
        {"POST", "/deviceModel/queryByPage", R"({"page":{"pageNum":1,"pageSize":5}})", 200, "查询设备模型成功"},
        {"POST", "/deviceModel/queryByPage", R"({"params":{"code":5}})", 500, kReader},
        {"GET", "/deviceModel/queryByProtocol/modbus", {}, 200, "查询设备模型成功"},
        {"POST", "/deviceModel/add", R"({"code":"m2","name":"M2","protocol":"modbus"})", 200, "新增设备模型成功"},
        {"POST", "/deviceModel/add", R"({"code":"m1","name":"M1","protocol":"modbus"})", 500, "新增设备模型失败"},
        {"POST", "/deviceModel/update", R"({"id":1,"name":"M1b","protocol":"modbus"})", 200, "更新设备模型成功"},
        {"POST", "/deviceModel/delete", R"({"code":"m1"})", 200, "删除设备模型成功"},
        {"POST", "/deviceModel/delete", R"({"codes":["m1","zz"]})", 200, "批量删除设备模型成功"},
        {"POST", "/deviceModel/delete", R"({"codes":[]})", 200, "批量删除设备模型成功"},
        {"POST", "/deviceModel/delete", R"({"codes":null})", 500, "设备模型删除参数错误"},
        {"POST", "/deviceModel/delete", "null", 500, "设备模型删除参数错误"},

        {"GET", "/device/query/1", {}, 200, "查询设备成功"},
        {"GET", "/device/query/abc", {}, 500, "查询参数错误"},
        {"GET", "/device/query/99", {}, 500, "操作失败"},
        {"GET", "/device/queryByPi/pi1", {}, 200, "查询设备成功"},
        {"POST", "/device/add", R"({"code":"d2","name":"D2","piCode":"pi1"})", 200, "新增设备成功"},
        {"POST", "/device/add", R"({"code":"d1","name":"D1","piCode":"pi1"})", 500, "新增设备失败"},
        {"POST", "/device/update", R"({"id":1,"name":"D1b","piCode":"pi1"})", 200, "更新设备成功"},
        {"POST", "/device/delete", R"({"id":1,"code":"other"})", 200, "删除设备成功"},
        {"POST", "/device/delete", R"({"code":"d1"})", 200, "删除设备成功"},
        {"POST", "/device/delete", "null", 500, "设备删除参数错误"},
        {"GET", "/device/refreshConfig/d1", {}, 200, "应用设备配置成功"},
        {"GET", "/device/enable/1", {}, 200, "启用设备配置成功"},
        {"GET", "/device/enable/1x", {}, 500, "启用设备配置参数错误"},
        {"GET", "/device/enable/99", {}, 500, "操作失败"},
        {"GET", "/device/disable/1", {}, 200, "禁用设备配置成功"},
        {"GET", "/device/disable/x", {}, 500, "禁用设备配置参数错误"},
        {"GET", "/device/disable/99", {}, 500, "操作失败"},

        {"GET", "/systemConfig/query", {}, 200, "查询系统配置成功"},
        {"POST", "/systemConfig/add", R"({"ccode":"C2"})", 200, "新增系统配置成功"},
        {"POST", "/systemConfig/add", R"({"ccode":2})", 500, kReader},
        {"POST", "/systemConfig/update", R"({"id":1,"ccode":"C3"})", 200, "更新系统配置成功"},
        {"POST", "/systemConfig/update", R"({"id":99,"ccode":"C3"})", 500, "更新系统配置失败"},

        {"GET", "/alarm/queryByDevice/d1", {}, 200, "查询设备的告警成功"},
        {"POST", "/alarm/queryByPage", R"({"page":{"pageNum":1,"pageSize":10},"params":{"deviceCode":"d1"}})", 200,
         "查询告警成功"},
        {"POST", "/alarm/queryByPage", "[]", 500, kReader},
        {"POST", "/alarm/delete", R"({"id":1})", 200, "删除告警成功"},
        {"POST", "/alarm/delete", R"({"id":99})", 500, "删除告警失败"},
        {"POST", "/alarm/delete", R"({"ids":[1]})", 200, "批量删除告警成功"},
        {"POST", "/alarm/delete", R"({"id":0,"ids":[]})", 500, "批量删除告警失败"},
        {"POST", "/alarm/delete", R"({})", 500, "告警删除参数错误"},
        {"POST", "/alarm/delete", R"({"ids":null})", 500, "告警删除参数错误"},

        {"POST", "/config/import", "", 500, "…"},  // the upload answers in its own words
        {"GET", "/config/queryRecord/1", {}, 200, "查询Excel配置文件导入记录成功"},
        {"GET", "/config/queryRecord/a", {}, 500, "查询参数错误"},
        {"GET", "/config/queryRecord/99", {}, 500, "record not found"},
    };
    for (auto& c : pointGroupCases("point", R"({"code":"p2","name":"P2","deviceCode":"d1"})")) cases.push_back(c);
    // Seed already stores a threshold of type "1" on d1/p1, so this body adds a second one, of
    // type "0", to the same point.
    for (auto& c : pointGroupCases("alarmThreshold", R"({"deviceCode":"d1","pointCode":"p1","type":"0"})"))
        cases.push_back(c);
    // Sent to the point group only, so they stay out of the shared rows: d1 already has a p1, and
    // no point has id 99.
    cases.push_back({"POST", "/point/add", R"({"code":"p1","name":"again","deviceCode":"d1"})", 500, "新增监测点失败"});
    cases.push_back({"POST", "/point/update", R"({"id":99,"name":"x"})", 500, "更新监测点失败"});
    return cases;
}

// WithParamInterface is used because ApiTest already brings the gtest Test base; TestWithParam
// would add a second one.
class RouteTableTest : public ApiTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RouteTableTest, AnswersItsWords) {
    Seed();
    const auto& c = GetParam();
    // A row with a body goes out through Post whatever its method says, so only POST rows may
    // carry one. The method field takes effect for rows without a body.
    auto a = c.body ? Post(c.target, *c.body) : Request(server->Port(), c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    auto j = a.Json();
    // Stops here when the answer is no object, since indexing an array or a string by key would
    // throw and hide the body.
    ASSERT_TRUE(j.is_object()) << a.body;
    EXPECT_EQ(j["code"], c.code) << a.body;
    std::string msg = j["message"];
    const std::string ellipsis = "…";
    if (c.message.ends_with(ellipsis)) {
        // Sizes count bytes, and the ellipsis takes three in UTF-8: "json: …" has 9 bytes and is
        // cut to the 6 of "json: ". A message of the ellipsis alone leaves an empty prefix, which
        // accepts whatever text comes back.
        std::string prefix = c.message.substr(0, c.message.size() - ellipsis.size());
        EXPECT_TRUE(msg.starts_with(prefix)) << msg;
    } else {
        EXPECT_EQ(msg, c.message);
    }
    // Only failures are held to this, because a success may have null data as well, as /pi/enable
    // does.
    if (c.code == 500) EXPECT_TRUE(j["data"].is_null());
}

// The rows are built before any fixture is set up, so they can hold only fixed values and not,
// say, the server's port. The tests are numbered by position, which means that inserting a row
// shifts the names of those after it.
INSTANTIATE_TEST_SUITE_P(Routes, RouteTableTest, ::testing::ValuesIn(AllRouteCases()));

// Every API route of the table has a row above.
TEST(RouteTable, EveryRouteHasACase) {
    auto cases = AllRouteCases();
    for (const auto& row : router::RouteTable()) {
        // Cuts the path at its first parameter: "query/:id" in group "pi" gives "/pi/query/",
        // which the target "/pi/query/1" starts with. Without a colon, find returns npos and
        // substr keeps the whole path.
        std::string prefix = "/" + std::string(row.group) + "/" + std::string(row.path.substr(0, row.path.find(':')));
        bool found = std::any_of(cases.begin(), cases.end(), [&](const RouteCase& c) {
            return c.method == row.method && c.target.starts_with(prefix);
        });
        // EXPECT keeps the loop going, so one run lists each route that lacks a row.
        EXPECT_TRUE(found) << row.method << " " << prefix;
    }
}

// A model copy that meets the device's own codes leaves them out and answers success, on
// update and on add.
TEST_F(ApiTest, RepeatedModelCopyAnswersSuccess) {
    Seed();
    const std::string update =
        R"({"id":1,"code":"d1","name":"D1b","piCode":"pi1","modelCode":"m1","useModelMethod":1})";
    // The first update copies mp1 from model m1 to d1. The second meets that copy, leaves it out
    // and still has to answer success, so d1 ends with two points and not three.
    for (int i = 0; i < 2; ++i) {
        auto a = Post("/device/update", update).Json();
        EXPECT_EQ(a["code"], 200) << a.dump();
        EXPECT_EQ(a["message"], "更新设备成功");
    }
    auto d1 = Post("/point/queryByModelOrDeviceCode", R"({"deviceCode":"d1"})").Json();
    EXPECT_EQ(d1["data"].size(), 2u) << d1.dump();  // p1 and one copy of mp1

    // This point is stored before device d3 exists, so that adding d3 with model m1 meets an mp1
    // already under its code.
    ASSERT_EQ(Post("/point/add", R"({"code":"mp1","name":"own","deviceCode":"d3"})").Json()["code"], 200);
    auto a =
        Post("/device/add", R"({"code":"d3","name":"D3","piCode":"pi1","modelCode":"m1","useModelMethod":1})").Json();
    EXPECT_EQ(a["code"], 200) << a.dump();
    EXPECT_EQ(a["message"], "新增设备成功");
    auto stored = Get("/device/queryByPi/pi1").Json()["data"];
    // Asserted because stored[1] is read next. The two devices are d1 from Seed and the new d3, in
    // that order.
    ASSERT_EQ(stored.size(), 2u) << stored.dump();
    EXPECT_EQ(stored[1]["code"], "d3");
    // The stored device has an empty modelCode although the request named m1.
    EXPECT_EQ(stored[1]["modelCode"], "");
}

// Compares raw text, since parsing would lose what is checked here: the order of the keys, the
// escapes, and fields that are written out as null.
TEST_F(ApiTest, EnvelopeBytes) {
    Seed();
    auto a = Get("/pi/enable/pi1");
    // The whole envelope is written even when there is nothing to report: data and dataMap appear
    // as null and page with zeros.
    EXPECT_EQ(a.body,
              R"({"code":200,"message":"启用协议实例配置成功","data":null,"dataMap":null,)"
              R"("page":{"pageNum":0,"pageSize":0,"total":0}})");
    a = Get("/pi/query/99");
    EXPECT_EQ(a.body,
              R"({"code":500,"message":"操作失败","data":null,"dataMap":null,"page":{"pageNum":0,"pageSize":0,"total":0}})");

    // Texts escape <, > and &; record keys keep field order.
    ASSERT_EQ(Post("/deviceModel/add", R"({"code":"m<2>","name":"a&b","protocol":"snmp"})").Json()["code"], 200);
    a = Post("/deviceModel/queryByPage", R"({"params":{"protocol":"snmp"}})");
    EXPECT_NE(a.body.find(R"("data":[{"id":2,"name":"a\u0026b","code":"m\u003c2\u003e","protocol":"snmp"}])"),
              std::string::npos)
        << a.body;
    // The request named no page, so these are the defaults: page 1 with 10 rows.
    EXPECT_NE(a.body.find(R"("page":{"pageNum":1,"pageSize":10,"total":1})"), std::string::npos) << a.body;

    // An empty list is [], never null.
    a = Get("/device/queryByPi/none");
    EXPECT_NE(a.body.find(R"("data":[])"), std::string::npos) << a.body;

    // Invalid UTF-8 in a stored text is replaced, not fatal.
    models::config::DeviceModel bad;
    bad.Code = "m3";
    bad.Name = std::string("x\xff", 2);
    bad.Protocol = "bacnet";
    ASSERT_TRUE(service::config::DeviceModelService{}.Add(bad));
    a = Get("/deviceModel/queryByProtocol/bacnet");
    // The byte 0xFF never occurs in valid UTF-8. It comes back as EF BF BD, the encoding of the
    // replacement character U+FFFD, and the "x" before it is kept.
    EXPECT_EQ(a.Json()["data"][0]["name"], "x\xEF\xBF\xBD") << a.body;

    // Ping answers plain text without the envelope.
    EXPECT_EQ(Get("/ping").body, "pong");
    EXPECT_EQ(Get("/ping").contentType, "text/plain; charset=utf-8");
}

TEST_F(ApiTest, FailureLogsCarryTheError) {
    Seed();
    // Starts after Seed, so that only the two requests below count towards the exact number of
    // entries.
    ScopedLogCapture logs;
    EXPECT_EQ(Get("/device/query/abc").Json()["message"], "查询参数错误");
    EXPECT_EQ(Get("/pi/enable/nope").Json()["message"], "操作失败");
    // The entries are shared with the code that logs, so they are read under their mutex, taken
    // only once both requests have been answered.
    std::lock_guard lock(logs.cap->mu);
    ASSERT_EQ(logs.cap->entries.size(), 2u);
    // An entry holds the log text first and its fields second. The client gets only the short
    // message, while the cause is in the "error" field of the log.
    EXPECT_EQ(logs.cap->entries[0].first, "查询设备失败!");
    EXPECT_TRUE(logs.cap->entries[0].second.contains("error"));
    EXPECT_EQ(logs.cap->entries[1].first, "启用协议实例失败!");
    EXPECT_EQ(logs.cap->entries[1].second["error"], "record not found");
}

// The store closed: reads answer Fail and log, ping still answers.
TEST_F(ApiTest, StoreFailures) {
    Seed();
    // The pointer is swapped for null before the store is closed, so code that loads it afterwards
    // finds no store instead of a closed one. Seed has to run before this.
    global::ConfigDb.exchange(nullptr)->Close();
    global::AlarmDb.exchange(nullptr)->Close();
    ScopedLogCapture logs;
    // The log text and the answer are kept apart because they differ: a failed /device/add, for
    // instance, logs its text with an exclamation mark and answers without it.
    struct Row {
        const char* method;
        std::string target;
        std::optional<std::string> body;
        std::string log;
        std::string message;
    };
    const Row rows[] = {
        {"POST", "/pi/queryAll", {}, "查询设备失败!", "操作失败"},
        {"GET", "/pi/query/1", {}, "查询协议实例失败!", "操作失败"},
        {"POST", "/deviceModel/queryByPage", "{}", "查询设备模型失败!", "操作失败"},
        {"GET", "/device/queryByPi/pi1", {}, "查询设备失败!", "操作失败"},
        {"POST", "/point/queryByModelOrDeviceCode", "{}", "查询点位信息失败!", "操作失败"},
        {"GET", "/systemConfig/query", {}, "查询系统配置失败!", "操作失败"},
        {"GET", "/alarm/queryByDevice/d1", {}, "查询设备的告警失败!", "操作失败"},
        {"POST", "/alarm/queryByPage", "{}", "查询告警失败!", "操作失败"},
        {"POST", "/device/add", R"({"code":"d9"})", "新增设备失败!", "新增设备失败"},
        {"POST", "/alarm/delete", R"({"ids":[1]})", "批量删除告警失败!", "批量删除告警失败"},
    };
    for (const auto& r : rows) {
        // Same choice as in the route table test: a row without a body goes through Request with
        // its own method.
        auto a = r.body ? Post(r.target, *r.body) : Request(server->Port(), r.method, r.target);
        EXPECT_EQ(a.Json()["code"], 500) << r.target;
        EXPECT_EQ(a.Json()["message"], r.message) << r.target;
        // On a miss the captured log is printed in full, which shows what the route logged
        // instead.
        EXPECT_TRUE(logs.cap->Has(r.log)) << r.target << "\n" << logs.cap->All();
    }
    EXPECT_EQ(Get("/ping").body, "pong");
}

}  // namespace
}  // namespace ranvex::testing
