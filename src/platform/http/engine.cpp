/*
 * Matches requests to registered routes and runs the chosen handler behind the shared middleware.
 * Groups join their prefix to each pattern and hand it to the engine, which stores it split into
 * segments under its method. Serving looks up the best match, moves its parameters into the
 * request and builds a Context, whose Next walks the middleware and then the handler. The chain
 * and the matches hold pointers into the engine's own tables, and nothing here locks them, so
 * registration has to be finished before requests are served.
 */
#include <algorithm>
#include <array>
#include <span>
#include <cctype>
#include <stdexcept>

#include <boost/container/small_vector.hpp>

#include "platform/http/http.h"
#include "platform/text/ascii.h"
#include "platform/http/static_files.h"

namespace ranvex::platform::http {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns each percent escape into one byte: "%41" gives 4 * 16 + 1 = 65, the letter A. A cut-off or
// non-hex escape fails the whole text instead of being kept literally.
std::optional<std::string> decode(std::string_view raw, bool plus_is_blank) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '%') {
            if (i + 2 >= raw.size()) return std::nullopt;
            int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// Up to this many path segments, routing allocates nothing for them.
using Segments = boost::container::small_vector<std::string_view, 12>;

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
Segments splitPath(std::string_view path) {
    // The segments are views into path, so its text must outlive them. Empty segments are kept:
    // "/a//b" gives "a", "", "b", which differs from "/a/b" when matched.
    Segments out;
    if (path.starts_with('/')) path.remove_prefix(1);
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(path.substr(start));
            return out;
        }
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
}

// Joins a group prefix and a relative pattern, keeping a trailing slash the pattern asks for.
std::string joinPaths(std::string_view base, std::string_view relative) {
    // Joining always adds a slash and the loop then collapses runs: "/api/" and "/users/" become
    // "/api///users/", then "/api/users/". An empty relative on "/api" leaves "/api", because
    // neither side asked for the trailing slash.
    std::string joined = std::string(base) + "/" + std::string(relative);
    std::string out;
    for (char c : joined)
        if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
    if (out.empty() || out.front() != '/') out.insert(out.begin(), '/');
    bool keep_slash = relative.ends_with('/') || (relative.empty() && base.ends_with('/'));
    if (out.size() > 1 && out.back() == '/' && !keep_slash) out.pop_back();
    return out;
}

// Runs as the last link of the chain, so an answer already written by middleware is left alone.
void notFound(Context& c) {
    auto& res = c.Res();
    if (res.written) return;
    res.status = 404;
    res.content_type = "text/plain";
    res.body = "404 page not found";
    res.written = true;
}

}  // namespace

// The first match wins, compared without regard to case. The result points into headers, and a
// missing header looks the same as an empty one.
std::string_view FindHeader(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers)
        if (text::EqualFold(k, name)) return v;
    return {};
}

std::optional<std::string> DecodePath(std::string_view raw) { return decode(raw, false); }
std::optional<std::string> DecodeQueryComponent(std::string_view raw) { return decode(raw, true); }

std::string Request::Param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return {};
}

// Finds the first usable value. For "a=%zz&a=1" the first value does not decode, so the search
// goes on and returns "1". A bare "a" yields an empty string, while an absent name yields nullopt.
std::optional<std::string> Request::QueryValue(std::string_view name) const {
    std::string_view q = raw_query;
    while (!q.empty()) {
        auto amp = q.find('&');
        auto item = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
        auto eq = item.find('=');
        auto key = decode(item.substr(0, eq), true);
        if (!key || *key != name) continue;
        if (eq == std::string_view::npos) return std::string{};
        if (auto value = decode(item.substr(eq + 1), true)) return value;
    }
    return std::nullopt;
}

// Credential headers show "*" instead of their value, and the body is left out; the target is
// printed in full.
std::string Request::Dump() const {
    std::string out = method + " " + target + (version == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    for (const auto& [k, v] : headers) {
        bool secret = text::EqualFold(k, "Authorization") || text::EqualFold(k, "Proxy-Authorization") || text::EqualFold(k, "Cookie");
        out += k + ": " + (secret ? std::string("*") : v) + "\r\n";
    }
    out += "\r\n";
    return out;
}

// The content type has its own field and never enters the list here; AnswerHead declines a
// response that has it among the headers. Replacing a value keeps the spelling under which the
// name was first set.
void Response::SetHeader(std::string_view name, std::string value) {
    if (text::EqualFold(name, "Content-Type")) {
        content_type = std::move(value);
        return;
    }
    for (auto& [k, v] : headers)
        if (text::EqualFold(k, name)) {
            v = std::move(value);
            return;
        }
    if (headers.empty()) headers.reserve(8);  // room for the usual few without regrowing
    headers.emplace_back(std::string(name), std::move(value));
}

// The index is shared by nested calls. With three handlers, if the first calls Next, the inner
// loop runs the other two and leaves the index at 3; the outer loop then steps to 4 and stops, so
// nothing runs twice. A handler that merely returns lets the loop go on to the next one.
void Context::Next() {
    ++index_;
    while (index_ >= 0 && static_cast<std::size_t>(index_) < chain_.size()) {
        (*chain_[static_cast<std::size_t>(index_)])(*this);
        ++index_;
    }
}

void Context::AbortWithStatus(int status) {
    // The status must be set before written, since Status ignores changes once that flag is up.
    Status(status);
    res_.written = true;
    Abort();
}

void Context::Status(int status) {
    if (!res_.written) res_.status = status;
}

// The first call fixes status and content type; later calls only append to the body.
void Context::Data(int status, std::string_view content_type, std::string_view body) {
    if (!res_.written) {
        res_.status = status;
        res_.content_type = std::string(content_type);
        res_.written = true;
    }
    res_.body.append(body);
}

Result<const MultipartForm*> Context::Form() {
    // The parse result is kept whether it succeeded or failed, so the body is parsed at most once
    // per context. The returned pointer refers to that stored form and lives no longer than it.
    if (!form_) form_ = ParseMultipart(req_.Header("Content-Type"), req_.body);
    if (!*form_) return Fail(form_->error());
    return &**form_;
}

Result<const MultipartPart*> Context::FormFile(std::string_view name) {
    auto form = Form();
    if (!form) return Fail(form.error());
    if (auto* part = (*form)->File(name)) return part;
    return Fail(ErrorKind::NotFound, "http: no such file");
}

// A form that cannot be parsed and a missing field both give an empty string; use Form to tell
// them apart.
std::string Context::PostForm(std::string_view name) {
    auto form = Form();
    if (!form) return {};
    auto* part = (*form)->Field(name);
    return part ? std::string(part->data) : std::string{};
}

Result<std::shared_ptr<WebSocketConn>> Context::UpgradeWebSocket() {
    if (hijacked_) return Fail(ErrorKind::Invalid, "websocket: connection already taken over");
    if (!hooks_) return Fail(ErrorKind::Invalid, "websocket: request has no network connection");
    return hooks_->UpgradeWebSocket(*this);
}

RouterGroup RouterGroup::Group(std::string_view relative) const {
    return RouterGroup(engine_, joinPaths(base_, relative));
}

void RouterGroup::Handle(std::string_view method, std::string_view relative, Handler handler,
                         RouteOptions options) const {
    engine_->addRoute(std::string(method), joinPaths(base_, relative), std::move(handler), options);
}

void RouterGroup::WebSocket(std::string_view relative,
                            std::function<void(Context&, Result<std::shared_ptr<WebSocketConn>>)> handler) const {
    // The handler is called even when the upgrade fails, and must check the result before using
    // the connection.
    GET(relative, [handler = std::move(handler)](Context& c) { handler(c, c.UpgradeWebSocket()); });
}

void RouterGroup::Static(std::string_view relative, std::string root) const {
    std::string prefix = joinPaths(base_, relative);
    Handler h = StaticHandler(prefix, std::move(root));
    std::string pattern = prefix + (prefix.ends_with('/') ? "*filepath" : "/*filepath");
    engine_->addRoute("GET", pattern, h, {});
    engine_->addRoute("HEAD", pattern, h, {});
}

// The engine is its own root group and stores its own address, as do groups made from it, so it
// must stay in place while they are used.
Engine::Engine() : RouterGroup(this, "/") {}

// Middleware runs in the order added and, being read at serving time, also covers routes
// registered earlier and unmatched paths.
void Engine::Use(Handler middleware) { middleware_.push_back(std::move(middleware)); }

// A lone ":" or "*" counts as plain text. Duplicates are detected by exact pattern, so "/a/:x" and
// "/a/:y" can coexist; Find then prefers the earlier one.
void Engine::addRoute(std::string method, std::string pattern, Handler handler, RouteOptions options) {
    Route route{pattern, {}, std::move(handler), options};
    auto parts = splitPath(pattern);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        auto part = parts[i];
        if (part.starts_with(':') && part.size() > 1) {
            route.segments.push_back({Segment::Param, std::string(part.substr(1))});
        } else if (part.starts_with('*') && part.size() > 1) {
            if (i + 1 != parts.size()) throw std::logic_error("catch-all must end the path: " + pattern);
            route.segments.push_back({Segment::CatchAll, std::string(part.substr(1))});
        } else {
            route.segments.push_back({Segment::Plain, std::string(part)});
        }
    }
    auto& list = routes_[method];
    for (const auto& r : list)
        if (r.pattern == pattern) throw std::logic_error("route registered twice: " + method + " " + pattern);
    list.push_back(std::move(route));
}

std::optional<Engine::Match> Engine::Find(std::string_view method, std::string_view raw_path) const {
    auto it = routes_.find(method);
    if (it == routes_.end()) return std::nullopt;
    // Splitting comes before decoding, so an escaped slash stays inside its segment: "/a%2Fb" is
    // one segment with the text "a/b".
    auto raw = splitPath(raw_path);
    // A segment is decoded (once) only when it holds an escape; a malformed one matches no text.
    std::vector<std::optional<std::string>> decoded;
    auto segment = [&](std::size_t i) -> std::string_view {
        if (raw[i].find('%') == std::string_view::npos) return raw[i];
        // Sized once for all segments, so views returned earlier stay valid while others are
        // decoded.
        if (decoded.empty()) decoded.resize(raw.size());
        if (!decoded[i]) decoded[i] = DecodePath(raw[i]).value_or(std::string(1, '\0'));
        return *decoded[i];
    };

    using Rank = boost::container::small_vector<int, 12>;
    // Ranks compare from the left, with 0 for plain, 1 for a parameter and 2 for a catch-all. For
    // "/users/new", the pattern "/users/new" ranks {0, 0} and beats "/users/:id" with {0, 1},
    // whatever the order of registration.
    const Route* best = nullptr;
    Rank best_rank;
    Rank rank;
    for (const auto& route : it->second) {
        rank.clear();
        bool ok = true;
        std::size_t i = 0;
        for (; ok && i < route.segments.size(); ++i) {
            const auto& seg = route.segments[i];
            if (seg.kind == Segment::CatchAll) {
                rank.push_back(2);
                i = raw.size();
                break;
            }
            if (i >= raw.size()) {
                ok = false;
            } else if (seg.kind == Segment::Plain) {
                ok = segment(i) == seg.text;
                rank.push_back(0);
            } else {
                // A parameter needs a non-empty, well-formed segment, so "/users/" does not match
                // "/users/:id".
                ok = !raw[i].empty() && (raw[i].find('%') == std::string_view::npos || DecodePath(raw[i]).has_value());
                rank.push_back(1);
            }
        }
        if (!ok || i != raw.size()) continue;
        if (!best || rank < best_rank) {
            best = &route;
            best_rank = rank;
        }
    }
    if (!best) return std::nullopt;

    Match m{&best->handler, best->options.body_limit, best->options.run_on, best->pattern, {}};
    for (std::size_t i = 0; i < best->segments.size(); ++i) {
        const auto& seg = best->segments[i];
        if (seg.kind == Segment::Param) {
            m.params.emplace_back(seg.text, std::string(segment(i)));
        } else if (seg.kind == Segment::CatchAll) {
            std::string rest;
            for (std::size_t j = i; j < raw.size(); ++j) rest += "/" + std::string(raw[j]);
            if (rest.empty()) rest = "/";
            m.params.emplace_back(seg.text, DecodePath(rest).value_or(rest));
        }
    }
    return m;
}

std::size_t Engine::BodyLimit(std::string_view method, std::string_view raw_path) const {
    auto m = Find(method, raw_path);
    return m ? m->body_limit : kDefaultBodyLimit;
}

void Engine::run(Context& c, const Handler& last) const {
    // The chain lives on the stack for the usual few layers.
    constexpr std::size_t kInline = 16;
    std::array<const Handler*, kInline> fixed;
    std::vector<const Handler*> grown;
    std::span<const Handler*> chain;
    // One slot is kept for the final handler, so up to 15 middleware fit without allocating.
    if (middleware_.size() < kInline) {
        chain = std::span<const Handler*>(fixed.data(), middleware_.size() + 1);
    } else {
        grown.resize(middleware_.size() + 1);
        chain = grown;
    }
    for (std::size_t i = 0; i < middleware_.size(); ++i) chain[i] = &middleware_[i];
    chain[middleware_.size()] = &last;
    c.chain_ = chain;
    // Next increments before it runs anything, so -1 makes it start at the first handler.
    c.index_ = -1;
    c.Next();
    // The span refers to storage local to this call and must not remain in the context after it.
    c.chain_ = {};
}

void Engine::Serve(Request& req, Response& res, ConnectionHooks* hooks) const {
    Serve(req, res, Find(req.method, req.path), hooks);
}

// Takes a match the caller already has, avoiding a second lookup. Without one, the middleware
// still runs and notFound ends the chain.
void Engine::Serve(Request& req, Response& res, std::optional<Match> m, ConnectionHooks* hooks) const {
    static const Handler kNotFound = notFound;
    const Handler* last = &kNotFound;
    if (m) {
        req.params = std::move(m->params);
        req.full_path = std::move(m->pattern);
        last = m->handler;
    }
    Context c(req, res, hooks);
    run(c, *last);
}

// Skips routing: the middleware runs before the given handler, and the request's params and
// full_path stay as the caller left them.
void Engine::ServeWith(Request& req, Response& res, const Handler& final_handler, ConnectionHooks* hooks) const {
    Context c(req, res, hooks);
    run(c, final_handler);
}

}  // namespace ranvex::platform::http
