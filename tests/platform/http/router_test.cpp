/*
 * Exercises route matching, middleware order and the request helpers by calling the Engine
 * directly, with no server. A helper splits a target into path and query, as Serve expects to find
 * them, and returns the finished Response. Route tests register handlers that answer with their
 * own name and parameters, so the body shows which route won and what it extracted. The middleware
 * test records entry and exit around the handler, and the last tests look at Request alone.
 */
#include <gtest/gtest.h>

#include "platform/http/http.h"

namespace ranvex::platform::http {
namespace {

// Answers with the name followed by the parameters, such as "data deviceCode=D1". The name is
// captured by value because the handler outlives this call.
Handler tag(std::string name) {
    return [name](Context& c) {
        std::string out = name;
        for (const auto& [k, v] : c.Req().params) out += " " + k + "=" + v;
        c.String(200, out);
    };
}

Response serve(const Engine& e, std::string method, std::string target) {
    Request req;
    req.method = std::move(method);
    req.target = target;
    // Splits at the first question mark: "/pi/queryAll?x=1" becomes "/pi/queryAll" and "x=1".
    // Without one, q is npos and substr takes the whole target. Escapes stay encoded for the
    // router to handle.
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    Response res;
    e.Serve(req, res);
    return res;
}

TEST(Router, MatchesRoutesAndParameters) {
    Engine e;
    e.GET("/websocket/device/:deviceCode", tag("data"));
    e.GET("/websocket/alarm", tag("all-alarms"));
    e.GET("/websocket/alarm/:deviceCode", tag("device-alarms"));
    // A missing leading slash is supplied, so this route answers "/ping"; groups join their parts
    // in the same way.
    e.GET("ping", tag("ping"));
    auto pi = e.Group("pi");
    pi.GET("query/:id", tag("pi-query"));
    pi.POST("queryAll", tag("pi-all"));
    pi.GET("enable/:code", tag("pi-enable"));
    auto debug = e.Group("debug").Group("pprof");
    // Inside the group this means "/debug/pprof/", with the slash kept at the end.
    debug.GET("/", tag("pprof-index"));
    debug.GET("heap", tag("pprof-heap"));
    // Registered before the fixed path on purpose of the case below: the plain route must win by
    // being more specific, not by coming first.
    e.GET("/files/*rest", tag("files"));
    e.GET("/files/fixed", tag("files-fixed"));

    struct Case {
        std::string_view name;
        std::string method, target, want;
        int status;
    };
    // Segments are split before they are decoded, so "a%2Fb%20c+d" stays one parameter and becomes
    // "a/b c+d"; a plus sign is literal in a path. An escape that can't be decoded, like "%zz",
    // makes the route miss instead of reaching the handler raw.
    const Case cases[] = {
        {"parameter", "GET", "/websocket/device/D1", "data deviceCode=D1", 200},
        {"plain route beside a longer one", "GET", "/websocket/alarm", "all-alarms", 200},
        {"parameter route beside a plain one", "GET", "/websocket/alarm/D2", "device-alarms deviceCode=D2", 200},
        {"relative path at the root", "GET", "/ping", "ping", 200},
        {"group prefix", "GET", "/pi/query/5", "pi-query id=5", 200},
        {"query text is not part of the path", "POST", "/pi/queryAll?x=1", "pi-all", 200},
        {"parameter is percent-decoded, %2F stays inside it", "GET", "/pi/enable/a%2Fb%20c+d", "pi-enable code=a/b c+d", 200},
        {"nested groups with trailing slash", "GET", "/debug/pprof/", "pprof-index", 200},
        {"nested group route", "GET", "/debug/pprof/heap", "pprof-heap", 200},
        {"catch-all keeps the leading slash", "GET", "/files/a/b.css", "files rest=/a/b.css", 200},
        {"plain beats catch-all", "GET", "/files/fixed", "files-fixed", 200},
        {"empty parameter does not match", "GET", "/pi/enable/", "404 page not found", 404},
        {"wrong method", "POST", "/ping", "404 page not found", 404},
        {"trailing slash is another path", "GET", "/ping/", "404 page not found", 404},
        {"unknown path", "GET", "/nothing/here", "404 page not found", 404},
        {"malformed escape", "GET", "/pi/enable/%zz", "404 page not found", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = serve(e, c.method, c.target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.want);
    }
    EXPECT_EQ(serve(e, "GET", "/nothing").content_type, "text/plain");
}

TEST(Router, BodyLimitFollowsTheRoute) {
    Engine e;
    e.POST("/upload", tag("u"), RouteOptions{kUploadBodyLimit});
    // The limit belongs to the pattern, so "/small/1" has to be matched like a real request to
    // find the 10.
    e.POST("/small/:x", tag("s"), RouteOptions{10});
    EXPECT_EQ(e.BodyLimit("POST", "/upload"), kUploadBodyLimit);
    EXPECT_EQ(e.BodyLimit("POST", "/small/1"), 10u);
    // The method counts in the lookup: /upload exists for POST alone, so GET falls back to the
    // default, just like an unknown path.
    EXPECT_EQ(e.BodyLimit("GET", "/upload"), kDefaultBodyLimit);
    EXPECT_EQ(e.BodyLimit("POST", "/unknown"), kDefaultBodyLimit);
}

TEST(Router, RefusesDuplicateRoutes) {
    Engine e;
    e.GET("/a/:x", tag("a"));
    // A second handler for the same method and pattern is refused at registration, not silently
    // put in place of the first.
    EXPECT_THROW(e.GET("/a/:x", tag("b")), std::logic_error);
    // A catch-all takes the rest of the path, so no segment may follow it.
    EXPECT_THROW(e.GET("/b/*rest/more", tag("b")), std::logic_error);
}

TEST(Router, MiddlewareWrapsRoutesAndMisses) {
    Engine e;
    std::vector<std::string> seen;
    // The entry after Next sees the status set further in, which is why the expected text is
    // "<outer 201".
    e.Use([&](Context& c) {
        seen.push_back("outer>");
        c.Next();
        seen.push_back("<outer " + std::to_string(c.Res().status));
    });
    e.Use([&](Context& c) {
        // Returning without Next skips the rest of the chain, but control still goes back through
        // the outer middleware, which then records 204.
        if (c.Req().method == "OPTIONS") return c.AbortWithStatus(204);
        c.Next();
    });
    e.GET("/x", [&](Context& c) {
        seen.push_back("handler");
        // An attached error is kept for middleware to read and changes neither status nor body.
        c.Error("attached");
        c.String(201, "one");
        c.String(500, "+two");  // appends; the status stays
    });

    auto res = serve(e, "GET", "/x");
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.body, "one+two");
    EXPECT_EQ(seen, (std::vector<std::string>{"outer>", "handler", "<outer 201"}));

    seen.clear();
    // No route has this path, so the recorded entries show that middleware runs for misses too.
    res = serve(e, "OPTIONS", "/none");
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.body, "") << "an aborted chain gets no not-found body";
    EXPECT_EQ(seen, (std::vector<std::string>{"outer>", "<outer 204"}));

    seen.clear();
    res = serve(e, "GET", "/none");
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(seen, (std::vector<std::string>{"outer>", "<outer 404"}));
}

TEST(Router, QueryAndHeaders) {
    Request req;
    // Of the repeated a the first value counts. In a query a plus sign means a space, so b becomes
    // "x y z". flag has no equals sign and is present with an empty value, while bad can't be
    // decoded and reads as absent.
    req.raw_query = "a=1&b=x%20y+z&a=2&flag&bad=%zz";
    req.headers = {{"Content-Type", "text/plain"}, {"X-Token", "t"}};
    EXPECT_EQ(req.Query("a"), "1");
    EXPECT_EQ(req.Query("b"), "x y z");
    EXPECT_EQ(req.QueryValue("flag"), std::optional<std::string>(""));
    EXPECT_EQ(req.QueryValue("missing"), std::nullopt);
    EXPECT_EQ(req.QueryValue("bad"), std::nullopt);
    EXPECT_EQ(req.Header("content-type"), "text/plain");
    // Header returns an empty string for a missing header, so it can't tell absent from empty;
    // QueryValue can.
    EXPECT_EQ(req.Header("Accept"), "");
}

TEST(Router, DumpMasksCredentials) {
    Request req;
    req.method = "GET";
    req.target = "/a?b=1";
    // The lower-case "cookie" makes sure that masking ignores the case of names. Both masked
    // values contain "secret", so one search covers them.
    req.headers = {{"Host", "h"}, {"Authorization", "Bearer secret"}, {"cookie", "s=secret"}, {"Accept", "*/*"}};
    std::string dump = req.Dump();
    EXPECT_EQ(dump.find("secret"), std::string::npos) << dump;
    EXPECT_NE(dump.find("GET /a?b=1 HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(dump.find("Accept: */*\r\n"), std::string::npos);
}

}  // namespace
}  // namespace ranvex::platform::http
