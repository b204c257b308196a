/*
 * Checks what the request-log and recovery middleware write, by passing hand-built requests to an
 * Engine without a network. The fixture puts both on a logger whose core captures entries, and
 * tests add routes, serve requests and read the entries back in the order written. The request log
 * wraps recovery, so a throwing handler leaves recovery's entry first and the request's own entry
 * second. One test swaps the core, and another builds engines with recovery alone.
 */
#include <gtest/gtest.h>

#include "platform/http/capture_log.h"
#include "core/http_log.h"
#include "platform/http/middleware.h"

namespace ranvex::platform::http {
namespace {

struct MiddlewareTest : ::testing::Test {
    void SetUp() override {
        log = std::make_shared<testing::CaptureLog>();
        logger.SetCore(log);
        // The middleware added first is the outermost. Recovery has to be inside, so that a caught
        // exception returns through the request log as an ordinary 500.
        engine.Use(RequestLog(core::HttpLogSink(logger)));
        engine.Use(Recovery(core::HttpLogSink(logger)));
    }
    Response serve(std::string method, std::string path, std::string query = "") {
        Request req;
        req.method = std::move(method);
        // The path leaves the query out and the target keeps it: "/ok" with "a=1" gives the target
        // "/ok?a=1". An empty query adds no question mark.
        req.path = path;
        req.target = path + (query.empty() ? "" : "?" + query);
        req.raw_query = query;
        req.remote_ip = "127.0.0.9";
        // The recovery test searches the dump for this Authorization value, so the two must change
        // together.
        req.headers = {{"User-Agent", "ua/1"}, {"Authorization", "Basic c2VjcmV0"}};
        Response res;
        engine.Serve(req, res);
        return res;
    }
    core::Logger logger;
    std::shared_ptr<testing::CaptureLog> log;
    Engine engine;
};

TEST_F(MiddlewareTest, RequestLogLine) {
    engine.GET("/ok", [](Context& c) { c.String(200, "fine"); });
    serve("GET", "/ok", "a=1");
    serve("GET", "/missing");
    auto entries = log->Entries();
    ASSERT_EQ(entries.size(), 2u);
    const auto& e = entries[0];
    EXPECT_EQ(e.level, core::Level::Info);
    EXPECT_EQ(e.message, "/ok");
    EXPECT_EQ(e.fields["status"], 200);
    EXPECT_EQ(e.fields["method"], "GET");
    EXPECT_EQ(e.fields["path"], "/ok");
    EXPECT_EQ(e.fields["query"], "a=1");
    EXPECT_EQ(e.fields["ip"], "127.0.0.9");
    EXPECT_EQ(e.fields["user-agent"], "ua/1");
    EXPECT_TRUE(e.fields["latency"].is_number_float());
    // The time differs on each run, so the check is on its length: 23 characters, down to
    // milliseconds.
    EXPECT_EQ(e.fields["time"].get<std::string>().size(), std::string("2006-01-02 15:04:05.000").size());
    EXPECT_EQ(entries[1].fields["status"], 404) << "requests without a route are logged too";
}

TEST_F(MiddlewareTest, AttachedErrorsAreLoggedInstead) {
    engine.POST("/bad", [](Context& c) {
        c.Error("first failure");
        c.Error("second failure");
        c.Data(400, "application/json", "{}");
    });
    serve("POST", "/bad");
    auto entries = log->Entries();
    // Two attached errors give two entries; a third would mean that the ordinary request line was
    // written as well.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, core::Level::Error);
    EXPECT_EQ(entries[0].message, "first failure");
    EXPECT_EQ(entries[1].message, "second failure");
    EXPECT_EQ(entries[1].fields["status"], 400);
}

TEST_F(MiddlewareTest, WithInfoOffOnlyAttachedErrorsAreWrittenWithEveryField) {
    // Refuses levels below Error, so the Info line for /ok is dropped and the one entry left
    // belongs to /bad.
    struct ErrorsOnly : testing::CaptureLog {
        bool Enabled(core::Level l) const override { return l >= core::Level::Error; }
    };
    auto errorsOnly = std::make_shared<ErrorsOnly>();
    // The middleware got its sinks in SetUp, so this test relies on a later SetCore reaching them
    // through the logger.
    logger.SetCore(errorsOnly);
    engine.GET("/ok", [](Context& c) { c.String(200, "fine"); });
    engine.GET("/bad", [](Context& c) {
        c.Error("failed");
        c.String(500, "no");
    });
    serve("GET", "/ok");
    serve("GET", "/bad", "x=2");
    auto entries = errorsOnly->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "failed");
    EXPECT_EQ(entries[0].fields["status"], 500);
    EXPECT_EQ(entries[0].fields["query"], "x=2");
    EXPECT_EQ(entries[0].fields["user-agent"], "ua/1");
}

TEST_F(MiddlewareTest, RecoveryAnswers500AndMasksTheDump) {
    engine.GET("/boom", [](Context&) { throw std::runtime_error("boom"); });
    auto res = serve("GET", "/boom");
    EXPECT_EQ(res.status, 500);
    // An ordinary exception is answered on a connection that stays usable, unlike the
    // broken-connection texts in the next test.
    EXPECT_FALSE(res.abort_connection);
    auto entries = log->Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].level, core::Level::Error);
    EXPECT_EQ(entries[0].message, "/boom");
    EXPECT_EQ(entries[0].fields["error"], "boom");
    EXPECT_TRUE(entries[0].fields.contains("stack"));
    EXPECT_TRUE(entries[0].fields.contains("time"));
    std::string dump = entries[0].fields["request"];
    EXPECT_NE(dump.find("GET /boom HTTP/1.1"), std::string::npos);
    EXPECT_EQ(dump.find("c2VjcmV0"), std::string::npos) << "credentials must not reach the log";
    EXPECT_EQ(entries[1].fields["status"], 500);
}

TEST_F(MiddlewareTest, BrokenConnectionAbortsWithoutAnswer) {
    // The phrases are embedded in longer messages, one of them with capitals, so comparing whole
    // texts would not recognise them.
    for (std::string text : {"write tcp 1.2.3.4:5: Broken Pipe", "read: Connection reset by peer"}) {
        SCOPED_TRACE(text);
        // A new engine for each text avoids registering /gone twice, which the router refuses.
        // Without the request log here, the last captured entry is recovery's.
        Engine e;
        e.Use(Recovery(core::HttpLogSink(logger)));
        e.GET("/gone", [text](Context&) { throw std::runtime_error(text); });
        Request req;
        req.method = "GET";
        req.path = req.target = "/gone";
        Response res;
        e.Serve(req, res);
        EXPECT_TRUE(res.abort_connection);
        auto last = log->Entries().back();
        EXPECT_EQ(last.fields["error"], text);
        // A lost peer is logged with the request but without a stack, which marks it apart from a
        // handler failure.
        EXPECT_FALSE(last.fields.contains("stack"));
        EXPECT_TRUE(last.fields.contains("request"));
    }
}

}  // namespace
}  // namespace ranvex::platform::http
