// docs/API.md names exactly the routes the collector serves, the route table in its order.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/ranvex/server.h"
#include "cmd/ranvex/wiring.h"
#include "router/router.h"

namespace ranvex::testing {
namespace {

struct DocRoute {
    std::string method, path;
    std::string section;  // the text up to the next heading
};

// Every "### METHOD /path" heading of the reference.
std::vector<DocRoute> documentedRoutes() {
    std::ifstream in(std::string(RANVEX_TEST_SOURCE_DIR) + "/../docs/API.md");
    EXPECT_TRUE(in) << "docs/API.md is missing";
    static const std::regex route(R"(^### (GET|POST) (/\S*)\s*$)");
    std::vector<DocRoute> out;
    std::string line;
    bool inRoute = false;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, route)) {
            out.push_back({m[1], m[2], ""});
            inRoute = true;
        } else if (line.starts_with("#")) {
            inRoute = false;
        } else if (inRoute) {
            out.back().section += line + "\n";
        }
    }
    return out;
}

// A path that the pattern matches: parameters become "7", a catch-all "x".
std::string concrete(const std::string& pattern) {
    std::string out;
    std::istringstream parts(pattern);
    std::string seg;
    bool first = true;
    while (std::getline(parts, seg, '/')) {
        if (!first) out += "/";
        first = false;
        out += seg.starts_with(":") ? "7" : seg.starts_with("*") ? "x" : seg;
    }
    if (pattern.ends_with("/")) out += "/";
    return out;
}

// Routes registered beside the route table.
const std::vector<std::pair<std::string, std::string>> kBesideTable = {
    {"GET", "/websocket/device/:deviceCode"}, {"GET", "/websocket/alarm"}, {"GET", "/websocket/alarm/:deviceCode"},
    {"GET", "/ping"},
    {"GET", "/debug/pprof/"}, {"GET", "/debug/pprof/cmdline"}, {"GET", "/debug/pprof/profile"},
    {"GET", "/debug/pprof/heap"}, {"GET", "/debug/pprof/threads"},
    {"GET", "/static/*filepath"},
};

TEST(ApiReference, NamesEveryServedRouteAndNoOther) {
    cmd::WireProcess();
    auto engine = cmd::NewEngine();
    const auto docs = documentedRoutes();
    ASSERT_FALSE(docs.empty());

    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& d : docs) {
        EXPECT_TRUE(seen.insert({d.method, d.path}).second) << "documented twice: " << d.method << " " << d.path;
        auto m = engine->Find(d.method, concrete(d.path));
        ASSERT_TRUE(m) << "documented but not served: " << d.method << " " << d.path;
        EXPECT_EQ(m->pattern, d.path) << d.method << " " << d.path;
    }

    // The route table, in its order, each with a curl example and its answer.
    std::vector<std::pair<std::string, std::string>> table, documentedTable;
    for (const auto& row : router::RouteTable())
        table.push_back({std::string(row.method), "/" + std::string(row.group) + "/" + std::string(row.path)});
    const std::set<std::pair<std::string, std::string>> inTable(table.begin(), table.end());
    for (const auto& d : docs) {
        if (!inTable.count({d.method, d.path})) continue;
        documentedTable.push_back({d.method, d.path});
        EXPECT_NE(d.section.find("curl "), std::string::npos) << "no curl example: " << d.method << " " << d.path;
        EXPECT_NE(d.section.find("\"code\""), std::string::npos) << "no answer: " << d.method << " " << d.path;
    }
    EXPECT_EQ(documentedTable, table);

    for (const auto& [method, path] : kBesideTable) {
        EXPECT_TRUE(engine->Find(method, concrete(path))) << "not served: " << method << " " << path;
        EXPECT_TRUE(seen.count({method, path})) << "not documented: " << method << " " << path;
    }
    // Every documented route is the table's or one of those beside it.
    EXPECT_EQ(docs.size(), table.size() + kBesideTable.size());
}

}  // namespace
}  // namespace ranvex::testing
