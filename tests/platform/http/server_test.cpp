/*
 * Drives a real Server over loopback sockets and checks what a client gets back for routing,
 * keep-alive, body limits, transfer codings, static files, WebSocket traffic and listening. A
 * fixture owns an Engine and a Server: a test registers its routes on the engine, then starts the
 * server on a port the kernel picks, and the client helpers connect to that port. Handlers run
 * while the test body waits as the client, so they hand results back through atomics, promises and
 * futures, and waits on them are mostly bounded so that a failure does not hang the run. The
 * listening tests build their servers by hand, because they need other addresses or two servers on
 * one port.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <cstddef>
#include <future>
#include <optional>
#include <thread>

#include "platform/http/http_client.h"
#include "platform/http/server.h"
#include "support/wait_for.h"

namespace ranvex::platform::http {
namespace {

namespace fs = std::filesystem;
using testing::Fetch;
using testing::Get;
using testing::HttpCall;

struct ServerTest : ::testing::Test {
    // Called by the test after its routes are registered, which is why this is not SetUp. Port 0
    // lets the kernel choose a free port, so it can be read only after Listen. A failed ASSERT
    // here returns from start() alone, not from the calling test, and leaves port at 0.
    void start() {
        server = std::make_unique<Server>(engine, ServerOptions{"127.0.0.1", 0});
        auto r = server->Listen();
        ASSERT_TRUE(r.has_value()) << r.error().message;
        server->Start();
        port = server->Port();
    }
    // The server is null when a test never called start(). StopEndsWebSocketReaders has already
    // stopped it by the time this runs, so Stop has to bear a second call.
    void TearDown() override {
        if (server) server->Stop();
    }
    // Declared before server, so it is destroyed after it.
    std::shared_ptr<Engine> engine = std::make_shared<Engine>();
    std::unique_ptr<Server> server;
    uint16_t port = 0;
};

TEST_F(ServerTest, AnswersRoutesAndMisses) {
    engine->GET("/hello/:name", [](Context& c) {
        c.SetHeader("X-Extra", "1");
        c.String(200, "hi " + c.Param("name") + " " + c.Query("q"));
    });
    engine->POST("/echo", [](Context& c) { c.Data(200, "application/json", c.Req().body); });
    start();

    // Both parts of the target are decoded differently: %C3%B6 in the path becomes the two UTF-8
    // bytes of one letter, and the plus in the query becomes a space, giving "x y".
    auto a = Get(port, "/hello/w%C3%B6rld?q=x+y");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "hi w\xC3\xB6rld x y");
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.Header("X-Extra"), "1");

    a = Fetch(port, HttpCall{"POST", "/echo", {}, R"({"a":1})"});
    EXPECT_EQ(a.body, R"({"a":1})");

    a = Get(port, "/nope");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "404 page not found");
    EXPECT_EQ(a.Header("Content-Type"), "text/plain");

    // Bytes that do not parse as a request still get an answer, 400, and not just a dropped
    // connection.
    a = testing::SendRaw(port, "NOT HTTP\r\n\r\n");
    EXPECT_EQ(a.status, 400);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    std::atomic<int> calls{0};
    engine->GET("/n", [&](Context& c) { c.String(200, std::to_string(++calls)); });
    start();
    // Two pipelined requests; the second answer is read from the same connection.
    auto a = testing::SendRaw(port,
                              "GET /n HTTP/1.1\r\nHost: x\r\n\r\nGET /n HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // Only one answer is kept in a; that the second request was served is shown by the counter
    // below.
    EXPECT_EQ(a.status, 200);
    // The second handler may not have run yet when the first answer is in, so the counter is
    // polled for up to 100 × 20 ms = 2 s.
    for (int i = 0; i < 100 && calls < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(ServerTest, RouteChoosesTheBodyLimit) {
    // Answers with the size of the body the handler saw, so a truncated body would show up as a
    // smaller number.
    auto sizeOf = [](Context& c) { c.String(200, std::to_string(c.Req().body.size())); };
    engine->POST("/upload", sizeOf, RouteOptions{kUploadBodyLimit});
    engine->POST("/other", sizeOf);
    start();
    // The size has to lie between the two limits: over kDefaultBodyLimit so that /other refuses
    // it, within kUploadBodyLimit so that /upload takes it.
    const std::string big(kDefaultBodyLimit + (1u << 20), 'x');  // well over 1 MiB and over the default

    auto a = Fetch(port, HttpCall{"POST", "/upload", {}, big});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::to_string(big.size()));

    a = Fetch(port, HttpCall{"POST", "/other", {}, big});
    EXPECT_EQ(a.status, 413);

    // The last field makes the client announce the body and wait for leave to send it;
    // got_continue tells whether the interim answer came.
    HttpCall cont{"POST", "/upload", {}, big, true};
    a = Fetch(port, cont);
    EXPECT_TRUE(a.got_continue);
    EXPECT_EQ(a.body, std::to_string(big.size()));

    // Only the target changes, so the different outcome can come only from the route. The server
    // must therefore pick the route, and with it the limit, from the headers before it asks for
    // the body.
    cont.target = "/other";
    a = Fetch(port, cont);
    EXPECT_FALSE(a.got_continue) << "a body over the limit is refused before it is sent";
    EXPECT_EQ(a.status, 413);

    // Chunked bodies are held to the same limit.
    a = testing::SendRaw(port, "POST /other HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                   [&] {
                                       std::string s;
                                       char head[32];
                                       // Five chunks of 1 MiB, each headed by its size in hex
                                       // (100000). No Content-Length gives the total away, so the
                                       // server has to count while it reads. The 413 below relies
                                       // on the default limit being under 5 MiB.
                                       for (int i = 0; i < 5; ++i) {
                                           std::snprintf(head, sizeof head, "%zx\r\n", std::size_t(1u << 20));
                                           s += head + std::string(1u << 20, 'y') + "\r\n";
                                       }
                                       // A chunk of size zero ends the body.
                                       return s + "0\r\n\r\n";
                                   }());
    EXPECT_EQ(a.status, 413);
}

// A body whose end the server cannot find from chunked framing is refused with the
// connection, so its bytes are never read as a request of their own.
TEST_F(ServerTest, TransferCodingsOtherThanChunkedAreRefused) {
    // Counts runs of the inner request over all cases; one run means that body bytes were taken
    // for a request.
    std::atomic<int> smuggled{0};
    engine->POST("/echo", [](Context& c) { c.String(200, "body=" + c.Req().body); });
    engine->GET("/smuggled", [&](Context& c) {
        ++smuggled;
        c.String(200, "smuggled");
    });
    start();
    const std::string inner = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        // Pasted into the header as it stands, so a value holding a line break yields two
        // Transfer-Encoding lines.
        std::string codings;
        int status;
    };
    // The accepted cases show that the coding name is matched without regard to case and with the
    // blanks around it trimmed. An empty value, a repeated chunked, or any other coding, even with
    // chunked last, is refused.
    const Case cases[] = {
        {"chunked, identity", 400}, {"identity", 400},       {"gzip", 400},     {"gzip, chunked", 400},
        {"chunked, chunked", 400},  {"chunked\r\nTransfer-Encoding: chunked", 400},
        {"", 400},                  {"Chunked", 200},         {" chunked ", 200},
    };
    for (const auto& c : cases) {
        char head[16];
        std::snprintf(head, sizeof head, "%zx\r\n", inner.size());
        // In the accepted cases inner is framed as one chunk: it is 35 bytes long, so head is "23"
        // in hex. In the refused cases it follows the headers bare, where a server that assumed an
        // empty body and kept the connection would run it as the next request.
        auto a = testing::SendRaw(port, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + c.codings +
                                            "\r\n\r\n" + (c.status == 200 ? head + inner + "\r\n0\r\n\r\n" : inner));
        EXPECT_EQ(a.status, c.status) << c.codings;
        if (c.status == 200) EXPECT_EQ(a.body, "body=" + inner) << c.codings;
        else EXPECT_EQ(a.Header("Connection"), "close") << c.codings;
    }
    EXPECT_EQ(smuggled.load(), 0);
}

TEST_F(ServerTest, MultipartUploadThroughTheServer) {
    engine->POST("/import", [](Context& c) {
        // FormFile gives an error when the form has no such file, and the second request below
        // depends on that. On success the result holds a pointer, hence the double dereference.
        auto file = c.FormFile("file");
        if (!file) return c.String(200, "no file: " + file.error().message);
        c.String(200, (*file)->filename + " " + std::to_string((*file)->data.size()) + " code=" + c.PostForm("code"));
    }, RouteOptions{kUploadBodyLimit});
    start();
    // 3 MiB of a non-text byte, to go through the multipart parser under the route's larger limit;
    // the expected answer is "w.xlsx 3145728 code=C9".
    std::string data(3u << 20, '\x01');
    auto body = testing::MultipartBody("bnd", {{"file", "w.xlsx", data}, {"code", "", "C9"}});
    auto a = Fetch(port, HttpCall{"POST", "/import", {{"Content-Type", "multipart/form-data; boundary=bnd"}}, body});
    EXPECT_EQ(a.body, "w.xlsx " + std::to_string(data.size()) + " code=C9");

    body = testing::MultipartBody("bnd", {{"code", "", "C9"}});
    a = Fetch(port, HttpCall{"POST", "/import", {{"Content-Type", "multipart/form-data; boundary=bnd"}}, body});
    // rfind with position 0 is a prefix test, so the wording of the error after "no file" is left
    // open.
    EXPECT_EQ(a.body.rfind("no file", 0), 0u) << a.body;
}

TEST_F(ServerTest, BlockingHandlerDoesNotHoldOthersUp) {
    std::promise<void> release;
    // A shared future, because four handler calls wait on the same release.
    auto released = release.get_future().share();
    std::atomic<bool> entered{false};
    engine->GET("/block", [&, released](Context& c) {
        entered = true;
        released.wait();
        c.String(200, "late");
    });
    engine->GET("/fast", [](Context& c) { c.String(200, "fast"); });
    start();
    std::vector<std::future<testing::HttpAnswer>> blocked;
    for (int i = 0; i < 4; ++i) blocked.push_back(std::async(std::launch::async, [&] { return Get(port, "/block"); }));
    // Waits up to 5 s for at least one handler to be blocked; otherwise /fast might be answered
    // before anything stood in its way.
    for (int i = 0; i < 500 && !entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Get(port, "/fast").body, "fast");
    // Has to come before the get() calls, whose requests cannot finish until then. Futures from
    // std::async also wait in their destructors, so leaving the test before this point could hang;
    // the check above is an EXPECT for that reason and not an ASSERT.
    release.set_value();
    for (auto& f : blocked) EXPECT_EQ(f.get().body, "late");
}

// Serves a small tree from a temporary folder, with files marked SECRET placed beside the served
// root and links that lead both out of it and back into it.
struct StaticTest : ServerTest {
    void SetUp() override {
        // The working directory belongs to the whole process, so it is saved here and put back in
        // TearDown.
        old_cwd = fs::current_path();
        // The process id keeps test processes running at the same time out of each other's folder;
        // what an earlier run with the same id left behind is removed first.
        dir = fs::temp_directory_path() / ("http-static-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "web/static/sub");
        fs::create_directories(dir / "web/static/list/inner");
        fs::create_directories(dir / "outside");
        write(dir / "web/static/a.txt", "alpha");
        write(dir / "web/static/app.js", "let x;");
        write(dir / "web/static/sub/index.html", "<p>index</p>");
        write(dir / "web/static/list/b.txt", "b");
        write(dir / "secret.txt", "SECRET");
        write(dir / "outside/s.txt", "SECRET");
        fs::create_symlink(dir / "secret.txt", dir / "web/static/out.txt");
        fs::create_symlink(dir / "outside", dir / "web/static/outdir");
        fs::create_symlink(dir / "web/static/a.txt", dir / "web/static/in.txt");
        // Has to come before requests are served, since the root given to Static is a relative
        // path.
        fs::current_path(dir);
        engine->Static("/static", "web/static");
        start();
    }
    void TearDown() override {
        // The server stops first, so that it is not serving from the folder while that is deleted.
        // The working directory is then moved out of the folder before its removal.
        ServerTest::TearDown();
        fs::current_path(old_cwd);
        fs::remove_all(dir);
    }
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // the server can be asked for it.
    static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
    fs::path old_cwd, dir;
};

TEST_F(StaticTest, ServesFilesAndRefusesEscapes) {
    struct Case {
        std::string_view name;
        std::string target;
        int status;
        std::string body;  // empty: not checked
    };
    // Two kinds of refusal are told apart. Targets with a dot-dot step, a backslash or a NUL,
    // plain or percent-encoded, get 400 for their form alone. Links that lead outside the root get
    // 404, the same as a missing file, so the answer does not reveal that something is there. A
    // link whose target stays inside the root is followed.
    const Case cases[] = {
        {"file", "/static/a.txt", 200, "alpha"},
        {"folder with index", "/static/sub/", 200, "<p>index</p>"},
        {"folder listing", "/static/list/", 200, "<pre>\n<a href=\"b.txt\">b.txt</a>\n<a href=\"inner/\">inner/</a>\n</pre>\n"},
        {"folder without slash redirects", "/static/sub", 301, ""},
        {"missing file", "/static/none.txt", 404, ""},
        {"link inside the folder", "/static/in.txt", 200, "alpha"},
        {"link to a file outside", "/static/out.txt", 404, ""},
        {"link to a folder outside", "/static/outdir/s.txt", 404, ""},
        {"dot-dot", "/static/../secret.txt", 400, ""},
        {"dot-dot deeper", "/static/sub/../../secret.txt", 400, ""},
        {"encoded dots", "/static/%2e%2e/secret.txt", 400, ""},
        {"encoded upper-case dots", "/static/sub/%2E%2E/%2E%2E/secret.txt", 400, ""},
        {"encoded slash after dots", "/static/..%2fsecret.txt", 400, ""},
        {"encoded backslash", "/static/..%5csecret.txt", 400, ""},
        {"backslash", "/static/..\\secret.txt", 400, ""},
        {"encoded NUL", "/static/a.txt%00.js", 400, ""},
        {"absolute path inside", "/static//etc/passwd", 404, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = Get(port, c.target);
        EXPECT_EQ(a.status, c.status);
        if (!c.body.empty()) EXPECT_EQ(a.body, c.body);
        // Checked for every case, also those that leave the body unchecked, so a refusal cannot
        // carry the file's content along.
        EXPECT_EQ(a.body.find("SECRET"), std::string::npos);
    }
    EXPECT_EQ(Get(port, "/static/sub").Header("Location"), "/static/sub/");
    EXPECT_EQ(Get(port, "/static/app.js").Header("Content-Type"), "text/javascript; charset=utf-8");
}

TEST_F(StaticTest, HeadSendsLengthWithoutBody) {
    // Content-Length is what a GET would send, 5 for "alpha", though no body follows.
    auto a = Fetch(port, HttpCall{"HEAD", "/static/a.txt", {}, {}});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Length"), "5");
    EXPECT_EQ(a.body, "");
}

TEST_F(ServerTest, WebSocketEcho) {
    std::promise<std::string> closed_with;
    auto closed_future = closed_with.get_future();
    // The handler is called with a Result, so a failed upgrade arrives here as an error and has to
    // be tested before the connection is used.
    engine->WebSocket("/ws/:name", [&](Context& c, Result<std::shared_ptr<WebSocketConn>> ws) {
        if (!ws) return;
        auto conn = *ws;
        std::string name = c.Param("name");
        // Set before the read loop, so the close cannot slip past it. The promise takes a value
        // only once, so the close handler must run only once per connection.
        conn->SetCloseHandler([&](int code, std::string) { closed_with.set_value("close " + std::to_string(code)); });
        for (;;) {
            // Waits for the next message. The client's close frame ends the loop as an error of
            // kind Closed, not as an empty message.
            auto msg = conn->Read();
            if (!msg) {
                EXPECT_EQ(msg.error().kind, ErrorKind::Closed);
                break;
            }
            ASSERT_TRUE(conn->WriteText(name + ":" + *msg, std::chrono::seconds(5)).has_value());
        }
        conn->Close();
    });
    start();

    testing::WsClient client;
    // The name is decoded as in plain routes: n%201 becomes "n 1", which then prefixes each echo.
    ASSERT_TRUE(client.Connect(port, "/ws/n%201"));
    ASSERT_TRUE(client.Send("hello"));
    EXPECT_EQ(client.Read(), std::optional<std::string>("n 1:hello"));
    ASSERT_TRUE(client.Send("again"));
    EXPECT_EQ(client.Read(), std::optional<std::string>("n 1:again"));
    client.CloseFrame();
    // A bounded wait, because get() alone would block for good if the close handler never ran.
    // Code 1000 is the WebSocket code for a normal closure.
    ASSERT_EQ(closed_future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(closed_future.get(), "close 1000");
}

TEST_F(ServerTest, WebSocketUpgradeFailureReachesTheHandler) {
    std::promise<std::string> failure;
    engine->WebSocket("/ws", [&](Context&, Result<std::shared_ptr<WebSocketConn>> ws) {
        failure.set_value(ws ? "upgraded" : ws.error().message);
    });
    start();
    auto a = Get(port, "/ws");  // a plain request, no upgrade headers
    EXPECT_GE(a.status, 400);
    // Taking the future after the handler may have set the value is fine, as the promise keeps it.
    auto f = failure.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(f.get(), "upgraded");
}

TEST_F(ServerTest, StopEndsWebSocketReaders) {
    // The first promise shows that the handler was entered before Stop is called, the second that
    // its read loop came to an end.
    std::promise<void> reading, ended;
    engine->WebSocket("/ws", [&](Context&, Result<std::shared_ptr<WebSocketConn>> ws) {
        if (!ws) return;
        reading.set_value();
        while ((*ws)->Read()) {
        }
        ended.set_value();
    });
    start();
    testing::WsClient client;
    ASSERT_TRUE(client.Connect(port, "/ws"));
    ASSERT_EQ(reading.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The client stays connected and sends nothing, so only Stop can make the handler's Read
    // return.
    server->Stop();
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(ServerTest, WriteDeadlineClosesAStuckClient) {
    std::promise<ErrorKind> outcome;
    engine->WebSocket("/ws", [&](Context&, Result<std::shared_ptr<WebSocketConn>> ws) {
        if (!ws) return;
        std::string chunk(1u << 20, 'z');
        for (;;) {  // the client never reads: the socket buffers fill and a write waits
            // The 300 ms apply to each write. The first ones may succeed while the buffers still
            // have room; the one that finds them full has to fail with Timeout.
            auto r = (*ws)->WriteText(chunk, std::chrono::milliseconds(300));
            if (!r) {
                outcome.set_value(r.error().kind);
                return;
            }
        }
    });
    start();
    testing::WsClient client;
    ASSERT_TRUE(client.Connect(port, "/ws"));
    auto f = outcome.get_future();
    // Far longer than one write deadline, to leave time for filling the buffers first.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(f.get(), ErrorKind::Timeout);
}

TEST_F(ServerTest, EachWriteHasItsOwnDeadline) {
    // A write with a long deadline, then quick writes with a short one that together outlast
    // it: all pass; the next write with the short deadline is cut at it, not at the long one.
    std::promise<std::string> outcome;
    engine->WebSocket("/ws", [&](Context&, Result<std::shared_ptr<WebSocketConn>> ws) {
        if (!ws) return;
        // If this ten-minute deadline stayed in force for later writes, the stuck write at the end
        // would outlast the test's 60 s wait.
        if (auto r = (*ws)->WriteText("long", std::chrono::minutes(10)); !r) return outcome.set_value(r.error().message);
        // 40 pauses of 50 ms make at least 2 s, twice the 1 s deadline of each write. A deadline
        // counted from the first quick write would therefore cut off a later one.
        for (int i = 0; i < 40; ++i) {
            if (auto r = (*ws)->WriteText("m" + std::to_string(i), std::chrono::seconds(1)); !r)
                return outcome.set_value("quick write " + std::to_string(i) + ": " + r.error().message);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::string chunk(1u << 20, 'z');
        for (;;) {  // the client reads no more: the socket buffers fill and a write waits
            auto r = (*ws)->WriteText(chunk, std::chrono::milliseconds(300));
            // Any other error is passed on by its message, so a failed comparison shows what went
            // wrong.
            if (!r) return outcome.set_value(r.error().kind == ErrorKind::Timeout ? "timeout" : r.error().message);
        }
    });
    start();
    testing::WsClient client;
    ASSERT_TRUE(client.Connect(port, "/ws"));
    ASSERT_EQ(client.Read(), std::optional<std::string>("long"));
    // Reads exactly the messages sent before the large chunks, then stops reading so that the
    // buffers can fill.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(client.Read(), std::optional<std::string>("m" + std::to_string(i)));
    auto f = outcome.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(f.get(), "timeout");
}

TEST_F(ServerTest, WritesAskedForTogetherGoOutOneAfterTheOther) {
    // Fifty writes asked for at once, none waiting for the one before: each is its own whole
    // message, in order, and each reports success.
    std::atomic<int> ok{0};
    engine->WebSocket("/ws", [&](Context&, Result<std::shared_ptr<WebSocketConn>> ws) {
        if (!ws) return;
        // The handler does not wait for the writes and may return while some are still queued; the
        // connection has to live until they are out.
        for (int i = 0; i < 50; ++i)
            (*ws)->WriteTextAsync(std::make_shared<const std::string>("w" + std::to_string(i)), std::chrono::seconds(10),
                                  [&ok](Result<void> r) { ok += r.has_value(); });
    });
    start();
    testing::WsClient client;
    ASSERT_TRUE(client.Connect(port, "/ws"));
    for (int i = 0; i < 50; ++i) ASSERT_EQ(client.Read(), std::optional<std::string>("w" + std::to_string(i)));
    // A completion callback may run after the client has already read its message, so the count is
    // waited for, not checked at once.
    EXPECT_TRUE(testing::WaitFor([&] { return ok.load() == 50; }));
}

TEST(ServerListen, TakenPortFails) {
    auto engine = std::make_shared<Engine>();
    Server first(engine, ServerOptions{"127.0.0.1", 0});
    // Listen alone takes the port; the first server is never started.
    ASSERT_TRUE(first.Listen().has_value());
    Server second(engine, ServerOptions{"127.0.0.1", first.Port()});
    auto r = second.Listen();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Io);
    EXPECT_EQ(r.error().message, "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: address already in use");
}

// Whether this host has IPv6 loopback: a socket can be bound to ::1.
bool ipv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    // The port is left at 0, so the bind cannot fail over a port in use, only over the address.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    ::close(fd);
    return ok;
}

// The body of a GET over IPv6 loopback; nothing when the connection is refused.
std::optional<std::string> getOverIpv6(uint16_t port, const std::string& target) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    // Asking for close makes the server end the connection after the answer, which is what ends
    // the recv loop below.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string answer;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the test process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    auto body = answer.find("\r\n\r\n");
    // The raw bytes after the blank line, with no chunked decoding. An answer without a complete
    // header gives an empty string, which differs from the nullopt of a failed connect.
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

TEST(ServerListen, EveryInterfaceTakesIPv4AndIPv6) {
    auto engine = std::make_shared<Engine>();
    engine->GET("/ip", [](Context& c) { c.String(200, c.Req().remote_ip); });
    // An empty host stands for every interface.
    Server server(engine, ServerOptions{"", 0});
    auto r = server.Listen();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    server.Start();
    // An IPv4 client of the one socket is shown as IPv4, not as ::ffff:127.0.0.1.
    EXPECT_EQ(Get(server.Port(), "/ip").body, "127.0.0.1");
    // Skips only after the IPv4 check, so that part is still tested on hosts without IPv6.
    if (!ipv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(getOverIpv6(server.Port(), "/ip"), "::1");
}

// Makes socket(AF_INET6, ...) fail with EAFNOSUPPORT in this process, as on a host built
// without IPv6; false where the kernel has no seccomp filters.
bool refuseIpv6Sockets() {
#if defined(__x86_64__)
    constexpr uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // Jump counts are relative to the next instruction. A foreign architecture is allowed at once,
    // since its call numbers would mean something else. Any call but socket skips three
    // instructions to the final allow. A socket call whose first argument is AF_INET6 falls
    // through to the EAFNOSUPPORT return, and other families skip it. Adding or removing an
    // instruction means recounting these jumps.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    // Without no_new_privs an unprivileged process may not install a filter. The filter holds for
    // the calling thread and the threads it starts later, and cannot be taken off, so this has to
    // run before the server starts its threads.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// The child's exit code tells which step failed: 2 the filter was not installed, 3 it did not take
// effect, 4 Listen failed, 5 the answer was wrong; 0 is success.
TEST(ServerListen, EveryInterfaceWithoutIPv6ListensOnIPv4) {
    // The kernel lists a Seccomp_filters line here when it supports them; without it the test is
    // skipped, not failed.
    std::ifstream status("/proc/self/status");
    std::string text((std::istreambuf_iterator<char>(status)), {});
    if (text.find("Seccomp_filters:") == std::string::npos) GTEST_SKIP() << "no seccomp filters here";
    // In a child of its own, so that the filter stays there.
    EXPECT_EXIT(
        {
            if (!refuseIpv6Sockets()) std::_Exit(2);
            if (::socket(AF_INET6, SOCK_STREAM, 0) >= 0 || errno != EAFNOSUPPORT) std::_Exit(3);
            auto engine = std::make_shared<Engine>();
            engine->GET("/ip", [](Context& c) { c.String(200, c.Req().remote_ip); });
            Server server(engine, ServerOptions{"", 0});
            if (!server.Listen()) std::_Exit(4);
            server.Start();
            auto a = Get(server.Port(), "/ip");
            server.Stop();
            std::_Exit(a.status == 200 && a.body == "127.0.0.1" ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ranvex::platform::http
