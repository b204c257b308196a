// Request binding, id parameters, strict binding, paging, condition queries and secrets.

#include "api/api.h"
#include "api/api_fixture.h"
#include "api/binding.h"
#include "service/config/device_model_service.h"
#include "service/config/point_service.h"
#include "service/config/protocol_instance_service.h"

namespace ranvex::testing {
namespace {

using nlohmann::json;

// Keys match in any letter case, and of several spellings of one field the last in the text wins:
// x, y, z under protocol, PROTOCOL, protocol bind as z. A reader that put a repeated key's new
// value in its first place would end on y instead.
TEST(Binding, RecordKeys) {
    struct Case {
        std::string body;
        bool ok;
        std::string protocol, code;
    };
    const Case cases[] = {
        {R"({"protocol":"modbus","code":"a"})", true, "modbus", "a"},
        {R"({"PROTOCOL":"modbus","Code":"a"})", true, "modbus", "a"},                // letter case
        {R"({"protocol":"x","PROTOCOL":"modbus"})", true, "modbus", ""},             // last key wins
        {R"({"protocol":"x","PROTOCOL":"y","protocol":"z"})", true, "z", ""},        // the last occurrence
        {R"({"protocol":"modbus","other":[1,{"a":null}]})", true, "modbus", ""},     // unknown keys
        {R"({"protocol":null,"code":"a"})", true, "", "a"},                           // null: zero value
        {"null", true, "", ""},
        {R"({"protocol":5})", false, "", ""},                                         // number for text
        {R"(["modbus"])", false, "", ""},
    };
    for (const auto& c : cases) {
        // Every case is well-formed JSON, so a refusal has to come from the binding and not from
        // the reader.
        auto j = api::ParseBody(c.body);
        ASSERT_TRUE(j) << c.body;
        auto r = api::BindChangeState(*j);
        ASSERT_EQ(r.has_value(), c.ok) << c.body;
        if (!c.ok) continue;
        EXPECT_EQ(r->Protocol, c.protocol) << c.body;
        EXPECT_EQ(r->Code, c.code) << c.body;
    }
    // Empty, blank, cut-off and non-JSON texts fail in the reader, and so does anything left over
    // after a complete value.
    for (const char* bad : {"", "   ", "{", "not json", "{\"a\":1}x"}) EXPECT_FALSE(api::ParseBody(bad)) << bad;
    // Ill-formed UTF-8 inside a text is replaced, not refused.
    auto j = api::ParseBody("{\"code\":\"a\xff\xc0\x80" "b\",\"protocol\":\"snmp\"}");
    ASSERT_TRUE(j);
    auto r = api::BindChangeState(*j);
    ASSERT_TRUE(r);
    // Each of the bytes FF, C0 and 80 becomes a U+FFFD of its own (EF BF BD), so three stand
    // between a and b. The literal is split before b because the hex escape would otherwise take
    // it as one more digit.
    EXPECT_EQ(r->Code, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

// An id binds only from a plain unsigned integer of up to 64 bits: 18446744073709551615 is the
// largest, and one more is refused, as are negatives, fractions (even 5.0) and quoted digits. One
// bad element refuses a whole list.
TEST(Binding, IdsAndLists) {
    struct Case {
        std::string body;
        bool ok;
        uint64_t id;
        // No value means that the list was absent or null, which is kept apart from an empty list.
        // Refused cases never compare it.
        std::optional<std::vector<uint64_t>> ids;
    };
    const Case cases[] = {
        {R"({"id":5})", true, 5, std::nullopt},
        {R"({"id":18446744073709551615})", true, 18446744073709551615ull, std::nullopt},
        {R"({"id":-5})", false, 0, {}},
        {R"({"id":1.5})", false, 0, {}},
        {R"({"id":5.0})", false, 0, {}},
        {R"({"id":18446744073709551616})", false, 0, {}},
        {R"({"id":"5"})", false, 0, {}},
        {R"({"ids":null})", true, 0, std::nullopt},
        {R"({"ids":[]})", true, 0, std::vector<uint64_t>{}},
        {R"({"IDS":[3,4]})", true, 0, std::vector<uint64_t>{3, 4}},
        {R"({"ids":[3,-4]})", false, 0, {}},
    };
    for (const auto& c : cases) {
        auto r = api::BindIdParams(*api::ParseBody(c.body));
        ASSERT_EQ(r.has_value(), c.ok) << c.body;
        if (!c.ok) {
            EXPECT_FALSE(r.error().message.empty());
            continue;
        }
        EXPECT_EQ(r->Id, c.id) << c.body;
        EXPECT_EQ(r->Ids, c.ids) << c.body;
    }
    auto codes = api::BindCodeParams(*api::ParseBody(R"({"codes":["a",null]})"));
    ASSERT_TRUE(codes);
    // A null element binds as empty text and keeps its place, so the list still has two entries.
    EXPECT_EQ(codes->Codes, (std::vector<std::string>{"a", ""}));
    EXPECT_FALSE(api::BindCodeParams(*api::ParseBody(R"({"codes":"a"})")));
}

// Write requests nest three lists: instances, their devices, and the points of each device. The
// bad bodies break one level each: a bare number where the value must be text, an object for the
// device list, and an object for the outer list.
TEST(Binding, WriteRequests) {
    auto r = api::BindWriteData(*api::ParseBody(
        R"([{"PiCode":"pi1","devices":[{"deviceCode":"d1","points":[{"pointCode":"p1","value":"1.5"}]}]}])"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].PiCode, "pi1");
    ASSERT_EQ((*r)[0].DeviceValues.size(), 1u);
    EXPECT_EQ((*r)[0].DeviceValues[0].PointValues[0].Value, "1.5");
    for (const char* bad : {R"([{"devices":[{"points":[{"value":1.5}]}]}])", R"([{"devices":{}}])", R"({"piCode":"a"})"})
        EXPECT_FALSE(api::BindWriteData(*api::ParseBody(bad))) << bad;
}

// An id in text form is decimal digits alone. Leading zeros pass (005 is 5), while a sign, a blank
// on either side, a hex prefix or empty text gives no id, and a number past 18446744073709551615
// is refused instead of wrapping round.
TEST(Binding, IdParameters) {
    struct Case {
        const char* text;
        std::optional<uint64_t> id;
    };
    const Case cases[] = {{"5", 5},          {"005", 5},       {"0", 0}, {"18446744073709551615", 18446744073709551615ull},
                          {"18446744073709551616", {}}, {"+5", {}}, {" 5", {}}, {"0x5", {}}, {"-1", {}}, {"", {}}, {"5 ", {}}};
    for (const auto& c : cases) {
        auto r = api::ParseId(c.text);
        EXPECT_EQ(r.has_value(), c.id.has_value()) << c.text;
        // The check above does not stop the test, so the values are compared only when both exist.
        if (r && c.id) EXPECT_EQ(*r, *c.id);
    }
}

// On these routes a refused body still answers HTTP 200, and the outcome is in the code field.
// Keys ignore letter case but the protocol value does not: modbus followed by Modbus binds the
// latter and is refused, while the reverse order starts the instance.
TEST_F(ApiTest, BindingOverHttp) {
    struct Case {
        std::string target;
        std::optional<std::string> body;
        std::string message;  // exact; empty: any reader text
    };
    const Case cases[] = {
        {"/device/delete", "null", "设备删除参数错误"},
        {"/device/delete", "", "EOF"},
        {"/device/delete", "{", ""},
        {"/device/delete", R"({"id":-5})", ""},
        {"/device/delete", R"({"id":1.5})", ""},
        {"/pi/writeData", R"([{"piCode":"x","devices":[{"deviceCode":"d","points":[{"pointCode":"p","value":5}]}]}])", ""},
        {"/deviceModel/queryByPage", R"({"params":{"code":5}})", ""},
        {"/pi/start", R"({"PROTOCOL":"modbus","Code":"c1"})", "启动协议实例成功"},
        {"/pi/start", R"({"protocol":"modbus","protocol":"Modbus"})", "启动的协议参数错误"},
        {"/pi/start", R"({"protocol":"Modbus","protocol":"modbus","code":"c2"})", "启动协议实例成功"},
    };
    for (const auto& c : cases) {
        auto a = c.body ? Post(c.target, *c.body) : PostEmpty(c.target);
        EXPECT_EQ(a.status, 200) << c.target;
        auto j = a.Json();
        // The expected code follows from the message: one that ends in 成功 means 200; any other,
        // the empty one included, means 500.
        if (c.message.ends_with("成功")) {
            EXPECT_EQ(j["code"], 200) << c.target << " " << *c.body;
        } else {
            EXPECT_EQ(j["code"], 500) << c.target << " " << *c.body;
        }
        if (c.message.empty()) {
            std::string m = j["message"];
            EXPECT_FALSE(m.empty());
            // The reader's own text has to come through, not the message that a null body gets
            // from the handler.
            EXPECT_NE(m, "设备删除参数错误");
        } else {
            EXPECT_EQ(j["message"], c.message) << *c.body;
        }
    }
    // The two start orders carry the codes bound from differently cased keys.
    auto o1 = task::TaskEditQueue().TryTake();
    // The start refused between the two accepted ones must queue nothing, or this take would not
    // give c2.
    auto o2 = task::TaskEditQueue().TryTake();
    ASSERT_TRUE(o1 && o2);
    EXPECT_EQ(o1->Code, "c1");
    EXPECT_EQ(o2->Code, "c2");
}

// These query routes answer an unreadable body with HTTP 400 and one fixed envelope, unlike the
// routes that report the failure inside a 200.
TEST_F(ApiTest, StrictBinding) {
    ScopedLogCapture logs;
    for (const char* g : {"point", "alarmThreshold"}) {
        for (const char* route : {"queryByModelOrDeviceCode", "queryByParams"}) {
            for (const char* body : {"", "{", "[1]", "5"}) {
                std::string target = std::string("/") + g + "/" + route;
                // An array is left out for this route only. Two groups, two routes and four bodies
                // make 16 combinations, so 14 requests are sent.
                if (std::string(route) == "queryByModelOrDeviceCode" && std::string(body) == "[1]") continue;
                auto a = Post(target, body);
                EXPECT_EQ(a.status, 400) << target << " " << body;
                // Compared as raw text, which also fixes the order of the keys and the presence of
                // the null fields.
                EXPECT_EQ(a.body, R"({"code":500,"message":"参数异常","data":null,"dataMap":null,)"
                                  R"("page":{"pageNum":0,"pageSize":0,"total":0}})");
            }
        }
    }
    // The same body elsewhere is a 200 with the reader's text.
    auto a = Post("/point/add", "{");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Json()["code"], 500);
    EXPECT_NE(a.Json()["message"], "参数异常");
    // None of the refusals so far may log anything. The check comes before the null query, whose
    // logging is not tested.
    EXPECT_TRUE(logs.cap->entries.empty()) << logs.cap->All();
    // A null body lists every row.
    EXPECT_EQ(Post("/point/queryByParams", "null").Json()["code"], 200);
}

// Nesting that would exhaust a thread's stack in the walks behind the reader fails the
// binding like any malformed body; the limit itself still binds.
TEST(Binding, NestingDepth) {
    // The object is one level itself, so depth - 1 brackets make up the rest: a depth of 3 gives
    // {"name":[[]]}.
    auto nested = [](size_t depth) { return "{\"name\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}"; };
    EXPECT_TRUE(api::ParseBody(nested(api::kMaxBodyDepth)));
    auto deep = api::ParseBody(nested(api::kMaxBodyDepth + 1));
    ASSERT_FALSE(deep);
    // The body is well-formed apart from its depth, so the error has to name the nesting and not
    // some syntax fault.
    EXPECT_NE(deep.error().message.find("nesting"), std::string::npos) << deep.error().message;
}

// The depth limit must hold through the server on both kinds of route: code 500 inside a 200 on
// the first four, and HTTP 400 on the two strict ones. The second body puts its brackets one
// object further in, under params.
TEST_F(ApiTest, DeeplyNestedBodies) {
    const std::string deep = "{\"name\":" + std::string(60'000, '[') + std::string(60'000, ']') + "}";
    const std::string deeper = R"({"params":{"name":)" + std::string(500'000, '[') + std::string(500'000, ']') + "}}";
    for (const auto& body : {deep, deeper}) {
        for (const char* target : {"/deviceModel/queryByPage", "/alarm/queryByPage", "/device/add", "/pi/writeData"}) {
            auto a = Post(target, body);
            EXPECT_EQ(a.status, 200) << target;
            EXPECT_EQ(a.Json()["code"], 500) << target;
        }
        for (const char* target : {"/point/queryByParams", "/alarmThreshold/queryByParams"}) {
            auto a = Post(target, body);
            EXPECT_EQ(a.status, 400) << target;
            EXPECT_EQ(a.Json()["message"], "参数异常") << target;
        }
    }
    // An ordinary query afterwards shows that the server is still running and answering.
    EXPECT_EQ(Post("/deviceModel/queryByPage", R"({"page":{"pageNum":1,"pageSize":5}})").Json()["code"], 200);
}

// Page 2 of size 2 skips (2 - 1) * 2 = 2 rows and holds only m3; page 3 skips four and is empty.
// The total stays 3 in both, since it counts the matching rows and not those on the page.
TEST_F(ApiTest, Paging) {
    for (int i = 1; i <= 3; ++i) {
        models::config::DeviceModel m;
        m.Code = "m" + std::to_string(i);
        m.Name = "M";
        // Only m3 is on snmp, so a filter on that protocol has a total of 1.
        m.Protocol = i == 3 ? "snmp" : "modbus";
        ASSERT_TRUE(service::config::DeviceModelService{}.Add(m));
    }
    struct Case {
        std::string body;
        int64_t pageNum, pageSize, total;
        std::vector<std::string> codes;
    };
    // Zeros become page 1 of size 10, and a total sent by the client is ignored. Size -1 returns
    // all the rows. With the largest page number the offset no longer fits 64 bits, and the answer
    // must be an empty page. Unknown parameters are skipped, but an empty value is a real
    // condition that matches nothing.
    const Case cases[] = {
        {"{}", 1, 10, 3, {"m1", "m2", "m3"}},
        {"null", 1, 10, 3, {"m1", "m2", "m3"}},
        {R"({"page":{"pageNum":1,"pageSize":2}})", 1, 2, 3, {"m1", "m2"}},
        {R"({"page":{"pageNum":2,"pageSize":2}})", 2, 2, 3, {"m3"}},
        {R"({"page":{"pageNum":3,"pageSize":2}})", 3, 2, 3, {}},
        {R"({"page":{"pageNum":0,"pageSize":0,"total":99}})", 1, 10, 3, {"m1", "m2", "m3"}},
        {R"({"page":{"pageNum":1,"pageSize":-1}})", 1, -1, 3, {"m1", "m2", "m3"}},
        {R"({"page":{"pageNum":9223372036854775807,"pageSize":2}})", 9223372036854775807, 2, 3, {}},
        {R"({"params":{"protocol":"snmp","unknown":"x"}})", 1, 10, 1, {"m3"}},
        {R"({"params":{"protocol":""}})", 1, 10, 0, {}},
    };
    for (const auto& c : cases) {
        auto j = Post("/deviceModel/queryByPage", c.body).Json();
        ASSERT_EQ(j["code"], 200) << c.body << j.dump();
        EXPECT_EQ(j["page"], (json{{"pageNum", c.pageNum}, {"pageSize", c.pageSize}, {"total", c.total}})) << c.body;
        // A page without rows must be an empty array and not null; the loop below would accept
        // either.
        ASSERT_TRUE(j["data"].is_array()) << c.body;
        std::vector<std::string> codes;
        for (const auto& row : j["data"]) codes.push_back(row["code"]);
        EXPECT_EQ(codes, c.codes) << c.body;
    }
}

// A column name cannot be a bound parameter in SQL, so a key has to be a known column, spelled
// exactly: even CODE is refused, though record binding ignores letter case. One bad key refuses
// the query even beside a good one.
TEST_F(ApiTest, QueryByParamsKeysNeverReachSql) {
    models::config::Point p;
    p.Code = "p1";
    p.Name = "P1";
    p.DeviceCode = "d1";
    ASSERT_TRUE(service::config::PointService{}.Add(p));
    const char* hostile[] = {
        R"({"code = 'x' OR 1=1 --":"x"})",
        R"({"code\"; DROP TABLE point; --":"x"})",
        R"({"\"code\"":"p1"})",
        R"({"CODE":"p1"})",
        R"({"code":"p1","1) OR (1=1":"x"})",
        R"({"":"x"})",
    };
    for (const char* g : {"point", "alarmThreshold"})
        for (const char* body : hostile) {
            auto j = Post(std::string("/") + g + "/queryByParams", body).Json();
            EXPECT_EQ(j["code"], 500) << body;
            EXPECT_EQ(j["message"], "操作失败") << body;
        }
    auto rows = Cli(configFile(), "SELECT count(*) AS n FROM point");
    // The point added above must still be there, and alone.
    EXPECT_EQ(rows[0]["n"], 1);
    rows = Cli(configFile(), "SELECT count(*) AS n FROM sqlite_master WHERE type='table'");
    // A lower bound, so that tables added later do not break the test.
    EXPECT_GE(rows[0]["n"].get<int>(), 7);
    // Values of any JSON type are bound or refused, never spliced.
    for (const char* body : {R"({"code":{"a":1}})", R"({"code":[1,"p1",null]})", R"({"start":1.5})", R"({"code":null})",
                             R"({"use_alarm":true})"}) {
        auto a = Post("/point/queryByParams", body);
        // Only the form of the answer is held here, a 200 with a JSON object, whether the value
        // was bound or refused.
        EXPECT_EQ(a.status, 200) << body;
        EXPECT_TRUE(a.Json().is_object()) << body << a.body;
    }
    // Values are bound, not spliced.
    auto j = Post("/point/queryByParams", R"({"code":"p1' OR '1'='1"})").Json();
    // Spliced in, the value would read code = 'p1' OR '1'='1' and match the row; bound, it is one
    // long code that no row has.
    EXPECT_EQ(j["data"], json::array());
    j = Post("/point/queryByParams", R"({"code":"p1","device_code":"d1"})").Json();
    ASSERT_EQ(j["data"].size(), 1u);
    EXPECT_EQ(j["data"][0]["code"], "p1");
}

// A secret that is set is shown as six asterisks whatever its length, and an update that brings
// the mask back keeps the stored value. A client can therefore read a record, change its name and
// save it without knowing the secrets.
TEST_F(ApiTest, SnmpSecretsMasked) {
    models::config::ProtocolInstance pi;
    pi.Code = "s1";
    pi.Name = "S1";
    pi.Protocol = "snmp";
    pi.ReadCommunity = "read-secret";
    pi.AuthPassword = "auth-secret";
    pi.PrivPassword = "priv-secret";
    ASSERT_TRUE(service::config::ProtocolInstanceService{}.Add(pi));
    pi.Code = "s2";
    pi.ReadCommunity = "";
    pi.AuthPassword = "";
    pi.PrivPassword = "";
    ASSERT_TRUE(service::config::ProtocolInstanceService{}.Add(pi));

    auto one = Get("/pi/query/1");
    // Each secret contains this word, so one search of the whole body also finds a secret that
    // leaks through some other field.
    EXPECT_EQ(one.body.find("secret"), std::string::npos) << one.body;
    auto record = one.Json()["data"];
    EXPECT_EQ(record["readCommunity"], "******");
    EXPECT_EQ(record["authPassword"], "******");
    EXPECT_EQ(record["privPassword"], "******");
    auto all = Post("/pi/queryAll", "");
    EXPECT_EQ(all.body.find("secret"), std::string::npos);
    EXPECT_EQ(all.Json()["data"][0]["readCommunity"], "******");
    EXPECT_EQ(all.Json()["data"][1]["readCommunity"], "");  // nothing set, nothing masked
    EXPECT_EQ(all.Json()["data"][1]["authPassword"], "");

    // The record sent back unchanged keeps the stored secrets.
    record["name"] = "renamed";
    ASSERT_EQ(Post("/pi/update", record.dump()).Json()["message"], "更新协议实例成功");
    // The service is asked directly, because the API would show the same mask whatever secret was
    // stored.
    auto stored = service::config::ProtocolInstanceService{}.Query(1);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Name, "renamed");
    EXPECT_EQ(stored->ReadCommunity, "read-secret");
    EXPECT_EQ(stored->AuthPassword, "auth-secret");
    EXPECT_EQ(stored->PrivPassword, "priv-secret");
    // A new secret replaces the stored one; the other mask still keeps its value.
    record["authPassword"] = "new-auth";
    ASSERT_EQ(Post("/pi/update", record.dump()).Json()["code"], 200);
    stored = service::config::ProtocolInstanceService{}.Query(1);
    EXPECT_EQ(stored->AuthPassword, "new-auth");
    EXPECT_EQ(stored->PrivPassword, "priv-secret");
    EXPECT_EQ(stored->ReadCommunity, "read-secret");
    // The record still carries new-auth from the step before, so of the stored secrets only the
    // read community changes here.
    record["readCommunity"] = "new-read";
    ASSERT_EQ(Post("/pi/update", record.dump()).Json()["code"], 200);
    EXPECT_EQ(service::config::ProtocolInstanceService{}.Query(1)->ReadCommunity, "new-read");
}

// Text parameters the router never leaves empty, called directly.
TEST_F(ApiTest, EmptyPathParameters) {
    // The capture spans all the cases, so each one has to start by emptying it.
    ScopedLogCapture logs;
    struct Case {
        std::function<void(platform::http::Context&)> call;
        std::string message;
        std::string log;  // empty: nothing logged
    };
    const Case cases[] = {
        {[&](auto& c) { api::protocolInstanceApi{}.Enable(c); }, "启用协议实例配置参数错误", "启用协议实例配置参数错误，code值为空!"},
        {[&](auto& c) { api::protocolInstanceApi{}.Disable(c); }, "禁用协议实例配置参数错误", "禁用协议实例配置参数错误，code值为空!"},
        {[&](auto& c) { api::deviceApi{}.QueryByPi(c); }, "查询参数错误", "查询设备失败, piCode参数为空!"},
        {[&](auto& c) { api::deviceApi{}.RefreshDeviceConfig(c); }, "应用设备配置查询参数错误", "应用设备配置时设备编码为空!"},
        {[&](auto& c) { api::deviceModelApi{}.QueryByProtocol(c); }, "查询设备模型未指定协议参数", ""},
        {[&](auto& c) { api::alarmApi{}.QueryByDevice(c); }, "查询设备的告警参数错误", ""},
        {[&](auto& c) { api::deviceApi{}.Enable(c); }, "启用设备配置参数错误", "启用设备配置参数错误!"},
    };
    for (const auto& tc : cases) {
        {
            // The lock ends with this block, before the handler runs, so that logging can take the
            // mutex.
            std::lock_guard lock(logs.cap->mu);
            logs.cap->entries.clear();
        }
        platform::http::Request req;
        platform::http::Response res;
        // A bare request carries no path parameters, so the handlers see empty text, which the
        // router itself would not pass on.
        platform::http::Context c(req, res);
        tc.call(c);
        auto j = json::parse(res.body);
        EXPECT_EQ(j["code"], 500);
        EXPECT_EQ(j["message"], tc.message);
        std::lock_guard lock(logs.cap->mu);
        if (tc.log.empty()) {
            EXPECT_TRUE(logs.cap->entries.empty()) << tc.message;
        } else {
            // Exactly one entry is allowed, so a handler that logged the same failure twice would
            // fail here.
            ASSERT_EQ(logs.cap->entries.size(), 1u) << tc.message;
            EXPECT_EQ(logs.cap->entries[0].first, tc.log);
        }
    }
    // SetUp emptied the queue, so a size of zero shows that none of the refused enable, disable or
    // refresh calls left an order behind.
    EXPECT_EQ(task::TaskEditQueue().Size(), 0u);
}

}  // namespace
}  // namespace ranvex::testing
