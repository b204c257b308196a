/*
 * Checks how two request records are read from JSON text and how a page is written back as JSON.
 * Both tests walk a table of bodies: the text is parsed, given to the converter, and the success
 * flag is compared first, the fields only when a value came back. The rows share no state, and the
 * trace names the row that failed.
 */
#include "models/common/request.h"

#include <gtest/gtest.h>

namespace ranvex {
namespace {

using namespace models::common;

TEST(RequestRecords, QueryParamsBinding) {
    struct Case {
        std::string name, body;
        bool ok;
        // Compared only for rows with ok set; a refused body leaves both empty.
        Page page;
        std::map<std::string, std::string> params;
    };
    // Page values stand in the order number, size, total. Members left out are expected as zero,
    // so a body with only PageNum 3 gives {3, 0, 0}.
    const Case cases[] = {
        {"full", R"({"page":{"pageNum":2,"pageSize":5,"total":9},"params":{"deviceCode":"d1"}})", true, {2, 5, 9},
         {{"deviceCode", "d1"}}},
        {"other letter case", R"({"PAGE":{"PageNum":3},"Params":{"x":""}})", true, {3, 0, 0}, {{"x", ""}}},
        {"null body", "null", true, {}, {}},
        {"missing members", "{}", true, {}, {}},
        {"number filter", R"({"params":{"deviceCode":5}})", false, {}, {}},
        {"text page number", R"({"page":{"pageNum":"2"}})", false, {}, {}},
        {"fractional page size", R"({"page":{"pageSize":2.5}})", false, {}, {}},
        {"params as list", R"({"params":["a"]})", false, {}, {}},
        {"body as text", R"("x")", false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto q = QueryParamsFromJson(nlohmann::json::parse(c.body));
        // A mismatch ends the whole test here, so the fields below are not read from a result
        // without a value.
        ASSERT_EQ(q.has_value(), c.ok);
        if (!q) {
            EXPECT_EQ(q.error().kind, ErrorKind::Invalid);
            continue;
        }
        EXPECT_EQ(q->Page.PageNum, c.page.PageNum);
        EXPECT_EQ(q->Page.PageSize, c.page.PageSize);
        EXPECT_EQ(q->Page.Total, c.page.Total);
        EXPECT_EQ(q->Params, c.params);
    }
    // Compared as text, so the member names and their order count too.
    EXPECT_EQ(ToJson(Page{1, 10, 3}).dump(), R"({"pageNum":1,"pageSize":10,"total":3})");
}

TEST(RequestRecords, IdsBinding) {
    struct Case {
        std::string body;
        bool ok;
        std::vector<uint64_t> ids;
    };
    // 18446744073709551615 is the largest uint64_t; a detour through a signed or double value
    // would not keep it.
    const Case cases[] = {
        {R"({"ids":[1,2,18446744073709551615]})", true, {1, 2, 18446744073709551615ull}},
        {R"({"IDS":[5]})", true, {5}},
        {R"({"ids":null})", true, {}},
        {R"({"ids":[-1]})", false, {}},
        {R"({"ids":[1.5]})", false, {}},
        {R"({"ids":["1"]})", false, {}},
        {R"({"ids":3})", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = IdsParamsFromJson(nlohmann::json::parse(c.body));
        ASSERT_EQ(r.has_value(), c.ok);
        if (r) {
            EXPECT_EQ(r->Ids, c.ids);
        }
    }
}

}  // namespace
}  // namespace ranvex
