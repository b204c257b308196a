#pragma once

// Request, answer and routing types of the HTTP server. Nothing here pulls in the
// network library, so handler files compile quickly.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/multipart.h"

namespace ranvex::platform::http {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// Body limits: headers are read first, then the matched route chooses how much body it takes.
inline constexpr std::size_t kDefaultBodyLimit = 4u << 20;
inline constexpr std::size_t kUploadBodyLimit = 256u << 20;

// Case-insensitive lookup; empty when absent.
std::string_view FindHeader(const Headers& headers, std::string_view name);

// Percent-decoding of one path segment ('+' stays) or of a query component ('+' is a blank).
// Fails on a malformed escape.
std::optional<std::string> DecodePath(std::string_view raw);
std::optional<std::string> DecodeQueryComponent(std::string_view raw);

struct Request {
    std::string method;     // "GET", "POST", ...
    std::string target;     // as sent: path and query
    std::string path;       // raw (undecoded) path, before '?'
    std::string raw_query;  // after '?', undecoded
    int version = 11;       // 10 or 11
    Headers headers;
    std::string body;
    std::string remote_ip;  // the socket peer, never a forwarded-for header
    uint16_t remote_port = 0;
    std::vector<std::pair<std::string, std::string>> params;  // decoded path parameters, filled by routing
    std::string full_path;  // the matched route pattern, empty when none matched

    std::string_view Header(std::string_view name) const { return FindHeader(headers, name); }
    // Decoded path parameter; empty when the route has none of that name.
    std::string Param(std::string_view name) const;
    // First decoded value of a query key.
    std::optional<std::string> QueryValue(std::string_view name) const;
    std::string Query(std::string_view name) const { return QueryValue(name).value_or(""); }
    // The request line and headers as text, without body; credentials masked.
    std::string Dump() const;
};

struct Response {
    int status = 200;
    std::string content_type;
    Headers headers;  // besides Content-Type and Content-Length
    std::string body;
    bool written = false;           // status committed by a body write
    bool close_connection = false;  // answer, then close
    bool abort_connection = false;  // close without any answer
    bool head_only = false;         // HEAD: the body's length is sent, not the body

    void SetHeader(std::string_view name, std::string value);
    std::string_view Header(std::string_view name) const { return FindHeader(headers, name); }
};

class WebSocketConn;
class Context;
using Handler = std::function<void(Context&)>;

// What a handler may ask of the connection under its request.
class ConnectionHooks {
public:
    virtual ~ConnectionHooks() = default;
    // Takes the connection over as a WebSocket; on failure the client has had an error answer.
    virtual Result<std::shared_ptr<WebSocketConn>> UpgradeWebSocket(Context& c) = 0;
};

// One request on its way through the middleware chain and the route handler.
class Context {
public:
    Context(Request& req, Response& res, ConnectionHooks* hooks = nullptr) : req_(req), res_(res), hooks_(hooks) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Request& Req() { return req_; }
    const Request& Req() const { return req_; }
    Response& Res() { return res_; }

    // Runs the rest of the chain; middleware calls it to wrap what follows.
    void Next();
    void Abort() { index_ = kAborted; }
    bool IsAborted() const { return index_ >= kAborted; }
    void AbortWithStatus(int status);

    // Attaches an error text; the request log writes it at error level.
    void Error(std::string text) { errors_.push_back(std::move(text)); }
    const std::vector<std::string>& Errors() const { return errors_; }

    // Sets the status of an answer that has no body written yet.
    void Status(int status);
    // Writes body bytes; the first write commits status and content type, later ones append.
    void Data(int status, std::string_view content_type, std::string_view body);
    void String(int status, std::string_view text) { Data(status, "text/plain; charset=utf-8", text); }
    void SetHeader(std::string_view name, std::string value) { res_.SetHeader(name, std::move(value)); }

    std::string Param(std::string_view name) const { return req_.Param(name); }
    std::string Query(std::string_view name) const { return req_.Query(name); }
    std::string_view Header(std::string_view name) const { return req_.Header(name); }
    const std::string& FullPath() const { return req_.full_path; }

    // Multipart form of the body, parsed once.
    Result<const MultipartForm*> Form();
    // The file part of that name.
    Result<const MultipartPart*> FormFile(std::string_view name);
    // A text field of the form; empty when absent or when the body is no form.
    std::string PostForm(std::string_view name);

    // Hands the connection over as a WebSocket. Afterwards the answer fields are not sent.
    Result<std::shared_ptr<WebSocketConn>> UpgradeWebSocket();
    bool Hijacked() const { return hijacked_; }
    void MarkHijacked() { hijacked_ = true; }

private:
    friend class Engine;
    static constexpr std::ptrdiff_t kAborted = static_cast<std::ptrdiff_t>(1) << 30;

    Request& req_;
    Response& res_;
    ConnectionHooks* hooks_;
    std::span<const Handler* const> chain_;
    std::ptrdiff_t index_ = -1;
    std::vector<std::string> errors_;
    std::optional<Result<MultipartForm>> form_;  // its parts point into req_.body
    bool hijacked_ = false;
};

// A WebSocket connection, usable from any thread: one reader and one writer at a time.
class WebSocketConn {
public:
    virtual ~WebSocketConn() = default;
    // Next whole message (text or binary). Fails with ErrorKind::Closed once the peer sent a
    // close frame or the connection was closed, ErrorKind::Read on other failures.
    virtual Result<std::string> Read() = 0;
    // One text frame; the connection is closed when the deadline passes first.
    virtual Result<void> WriteText(std::string_view message, std::chrono::milliseconds deadline) = 0;
    // Closes the network connection without a close frame. Safe to call often and from any thread.
    virtual void Close() = 0;
    // Called on the reading thread when the peer's close frame arrives, before Read fails.
    virtual void SetCloseHandler(std::function<void(int code, std::string reason)> handler) = 0;
    virtual std::string RemoteAddress() const = 0;

    // Use without threads of one's own. When IsAsync, the two calls below run on the
    // connection's network strand; otherwise they fall back to Read and WriteText.
    virtual bool IsAsync() const { return false; }
    // Reads until the connection ends: on_message for each message, then on_end once with the
    // failure Read would give (the close handler runs first). Both run on a network thread
    // and must not block. Call once.
    virtual void StartReading(std::function<void(std::string)> on_message, std::function<void(Error)> on_end) {
        for (;;) {
            auto m = Read();
            if (!m) return on_end(std::move(m.error()));
            on_message(std::move(*m));
        }
    }
    // Writes one text frame without waiting for it; done runs once it is written or has
    // failed (the connection is closed when the deadline passes first). One write at a time.
    virtual void WriteTextAsync(std::shared_ptr<const std::string> message, std::chrono::milliseconds deadline,
                                std::function<void(Result<void>)> done) {
        done(WriteText(*message, deadline));
    }
};

// Where a route's handler runs.
enum class RunOn {
    // The growing pool of handler threads: for handlers that may wait on a device, a running
    // instance, a long lock or the network.
    Handlers,
    // The fixed pool of one worker per core: for handlers that only read stored rows.
    Store,
    // The connection's network thread itself, with no hand-off: for handlers that answer from
    // memory and never block. They cannot take the connection over as a WebSocket.
    Network,
};

struct RouteOptions {
    std::size_t body_limit = kDefaultBodyLimit;
    RunOn run_on = RunOn::Handlers;
};

class Engine;

// Routes below one path prefix. Copies refer to the same engine.
class RouterGroup {
public:
    RouterGroup Group(std::string_view relative) const;
    const std::string& BasePath() const { return base_; }

    // Pattern segments: plain text, ":name" (one non-empty segment) or, last, "*name" (the rest).
    void Handle(std::string_view method, std::string_view relative, Handler handler, RouteOptions options = {}) const;
    void GET(std::string_view relative, Handler h, RouteOptions o = {}) const { Handle("GET", relative, std::move(h), o); }
    void POST(std::string_view relative, Handler h, RouteOptions o = {}) const { Handle("POST", relative, std::move(h), o); }
    void PUT(std::string_view relative, Handler h, RouteOptions o = {}) const { Handle("PUT", relative, std::move(h), o); }
    void DELETE(std::string_view relative, Handler h, RouteOptions o = {}) const { Handle("DELETE", relative, std::move(h), o); }
    void HEAD(std::string_view relative, Handler h, RouteOptions o = {}) const { Handle("HEAD", relative, std::move(h), o); }
    // A GET route whose handler gets the upgraded connection. An upgrade failure reaches the
    // handler as the error (the client has had its answer already).
    void WebSocket(std::string_view relative,
                   std::function<void(Context&, Result<std::shared_ptr<WebSocketConn>>)> handler) const;
    // GET and HEAD of files below root (taken relative to the working directory at each request).
    void Static(std::string_view relative, std::string root) const;

protected:
    RouterGroup(Engine* engine, std::string base) : engine_(engine), base_(std::move(base)) {}
    Engine* engine_;
    std::string base_;
};

// Routes and the middleware around them. Register everything before serving; afterwards
// the engine is only read and may serve any number of requests at once.
class Engine : public RouterGroup {
public:
    Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Middleware runs for every request in the order added, also for requests no route takes.
    void Use(Handler middleware);

    struct Match {
        const Handler* handler = nullptr;
        std::size_t body_limit = kDefaultBodyLimit;
        RunOn run_on = RunOn::Handlers;
        std::string pattern;
        std::vector<std::pair<std::string, std::string>> params;
    };
    // The route for method and raw path, if any.
    std::optional<Match> Find(std::string_view method, std::string_view raw_path) const;
    std::size_t BodyLimit(std::string_view method, std::string_view raw_path) const;
    // Requests no route takes get the not-found answer, which never blocks.
    static constexpr RunOn kUnmatchedRunOn = RunOn::Network;

    // Runs the chain for one request: middleware, then the route's handler or the not-found answer.
    void Serve(Request& req, Response& res, ConnectionHooks* hooks = nullptr) const;
    // As Serve, with the route found beforehand by Find for this request (none: not found).
    void Serve(Request& req, Response& res, std::optional<Match> match, ConnectionHooks* hooks) const;
    // Runs the middleware around a fixed final handler (used for answers made before routing,
    // such as a body over its limit).
    void ServeWith(Request& req, Response& res, const Handler& final_handler, ConnectionHooks* hooks = nullptr) const;

private:
    friend class RouterGroup;
    struct Segment {
        enum Kind { Plain, Param, CatchAll } kind;
        std::string text;  // plain text or parameter name
    };
    struct Route {
        std::string pattern;
        std::vector<Segment> segments;
        Handler handler;
        RouteOptions options;
    };
    void addRoute(std::string method, std::string pattern, Handler handler, RouteOptions options);
    void run(Context& c, const Handler& last) const;

    std::vector<Handler> middleware_;
    std::map<std::string, std::vector<Route>, std::less<>> routes_;  // by method
};

}  // namespace ranvex::platform::http
