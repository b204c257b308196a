// Registration of the API route groups on an engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "initialize/router.h"
#include "platform/http/http.h"
#include "core/http_log.h"
#include "platform/http/middleware.h"
#include "router/router.h"
#include "service/test_support.h"

namespace ranvex::testing {
namespace {

// Turns a route pattern into a path that a request could carry by putting "7" in place of each
// parameter: "/a/:x/b" becomes "/a/7/b". A parameter with no slash behind it runs to the end of
// the text. The loop ends because the inserted text holds no colon.
std::string Concrete(std::string pattern) {
    for (auto pos = pattern.find(':'); pos != std::string::npos; pos = pattern.find(':')) {
        auto end = pattern.find('/', pos);
        pattern.replace(pos, end == std::string::npos ? std::string::npos : end - pos, "7");
    }
    return pattern;
}

TEST(Router, EveryRouteIsRegisteredAfterTheLiveChannelsAndPing) {
    std::vector<std::string> order;
    auto& hooks = initialize::Routes();
    // The hooks are shared beyond this test and the one set below captures a local by reference.
    // They are put back right after InitRouters, ahead of the assertions, so a failed ASSERT
    // cannot leave that hook behind.
    auto saved = hooks;
    router::InstallRouteHooks();
    // Assigned after InstallRouteHooks, so that call cannot overwrite it. The recorded text proves
    // that InitRouters ran the hook exactly once.
    hooks.WebSocketRoutes = [&](platform::http::Engine& e) {
        order.push_back("websocket");
        e.GET("/websocket/alarm", [](platform::http::Context&) {});
    };
    platform::http::Engine engine;
    initialize::InitRouters(engine);
    hooks = saved;
    EXPECT_EQ(order, std::vector<std::string>{"websocket"});

    ASSERT_EQ(router::RouteTable().size(), 47u);
    for (const auto& row : router::RouteTable()) {
        std::string full = "/" + std::string(row.group) + "/" + std::string(row.path);
        // Looking up the filled-in path and comparing the pattern found also shows that no other
        // route catches the path first.
        auto m = engine.Find(row.method, Concrete(full));
        ASSERT_TRUE(m) << row.method << " " << full;
        EXPECT_EQ(m->pattern, full);
        // Only the upload takes a large body.
        EXPECT_EQ(m->body_limit, full == "/config/import" ? platform::http::kUploadBodyLimit
                                                          : platform::http::kDefaultBodyLimit);
    }
    for (const char* path : {"/ping", "/debug/pprof/", "/debug/pprof/cmdline", "/websocket/alarm"})
        EXPECT_TRUE(engine.Find("GET", path)) << path;
    // The methods are those of the table only.
    EXPECT_FALSE(engine.Find("GET", "/pi/add"));
    EXPECT_FALSE(engine.Find("POST", "/pi/query/1"));

    platform::http::Request req;
    req.method = "GET";
    req.path = req.target = "/ping";
    platform::http::Response res;
    engine.Serve(req, res);
    EXPECT_EQ(res.body, "pong");
    EXPECT_EQ(res.content_type, "text/plain; charset=utf-8");
}

// A strict-binding failure reaches the request log at error level with the reader's text.
TEST(Router, StrictBindingErrorInTheRequestLog) {
    ScopedLogCapture logs;
    platform::http::Engine engine;
    engine.Use(platform::http::RequestLog(core::HttpLogSink(core::AppLogger())));
    router::InitApiRouters(engine);
    platform::http::Request req;
    req.method = "POST";
    req.path = req.target = "/point/queryByParams";
    // A lone brace is not valid JSON, so binding fails before any query and the answer is 400.
    req.body = "{";
    platform::http::Response res;
    engine.Serve(req, res);
    EXPECT_EQ(res.status, 400);
    // The captured entries are guarded by this mutex, so it is held while they are read.
    std::lock_guard lock(logs.cap->mu);
    ASSERT_EQ(logs.cap->entries.size(), 1u);
    EXPECT_NE(logs.cap->entries[0].first.find("parse error"), std::string::npos) << logs.cap->entries[0].first;
}

}  // namespace
}  // namespace ranvex::testing
