#include "platform/http/server.h"
#include "platform/text/ascii.h"

#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <array>
#include <condition_variable>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/answer_text.h"
#include "platform/http/beast_detail.h"
#include "platform/http/executor.h"

namespace ranvex::platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;

namespace {

// Cores this process may run on (its affinity mask), at least one.
std::size_t usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(std::shared_ptr<const Engine> e, ServerOptions o)
        : engine(std::move(e)),
          options(std::move(o)),
          acceptor(net::make_strand(ioc)),
          executor(Executor::Limits{options.handler_threads, options.handler_queue}),
          // Store reads are short: a worker may keep its read open for the next one.
          store_executor(Executor::Limits{options.store_threads ? options.store_threads : usableCores(),
                                          options.handler_queue, true},
                         Executor::kNeverRetire) {}

    void doAccept();

    std::shared_ptr<const Engine> engine;
    const ServerOptions options;
    net::io_context ioc;
    tcp::acceptor acceptor;  // used on its strand once accepting started
    Executor executor;        // RunOn::Handlers
    Executor store_executor;  // RunOn::Store
    std::shared_ptr<detail::ConnectionRegistry> registry = std::make_shared<detail::ConnectionRegistry>();

    std::mutex mu;
    std::condition_variable cv;  // a network thread's run has returned
    bool listening = false;  // guarded by mu
    bool started = false;    // guarded by mu
    bool stopped = false;    // guarded by mu
    uint16_t port = 0;       // guarded by mu
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;  // guarded by mu
    std::vector<std::thread> threads;                                              // guarded by mu
    std::size_t ranOut = 0;  // guarded by mu: network threads whose run has returned
};

namespace {

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

template <class Fields>
Request toRequest(const bhttp::request_header<Fields>& h, const std::string& ip, uint16_t port) {
    Request r;
    r.method = std::string(h.method_string());
    r.target = std::string(h.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
    r.version = static_cast<int>(h.version());
    for (const auto& f : h) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.remote_ip = ip;
    r.remote_port = port;
    return r;
}

// A request may carry only the chunked transfer coding, once; any other coding, or
// chunked not last, leaves the body's end unknown to us (RFC 9112, 6.1 and 6.3).
template <class Fields>
bool acceptableTransferCoding(const bhttp::request_header<Fields>& h) {
    bool present = false;
    int codings = 0;
    bool chunked = false;
    for (auto [it, end] = h.equal_range(bhttp::field::transfer_encoding); it != end; ++it) {
        const auto& f = *it;
        present = true;
        std::string_view list = sv(f.value());
        while (!list.empty()) {
            auto comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            auto first = item.find_first_not_of(" \t");
            if (first == std::string_view::npos) continue;
            item = item.substr(first, item.find_last_not_of(" \t") - first + 1);
            ++codings;
            chunked = text::EqualFold(item, "chunked");
        }
    }
    return !present || (codings == 1 && chunked);
}

void tooLargeAnswer(Context& c) { c.String(413, "http: request body too large"); }
void busyAnswer(Context& c) { c.String(503, "Service Unavailable"); }

class Session : public std::enable_shared_from_this<Session>, public ConnectionHooks {
public:
    Session(std::shared_ptr<Server::Impl> server, tcp::socket socket)
        : server_(std::move(server)), exec_(socket.get_executor()), stream_(std::move(socket)) {
        beast::error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        if (!ec) {
            auto address = ep.address();
            // An IPv4 client of the dual-stack listener is shown as IPv4.
            if (address.is_v6() && address.to_v6().is_v4_mapped())
                address = net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6());
            ip_ = address.to_string();
            port_ = ep.port();
        }
    }

    ~Session() override {
        if (id_) server_->registry->Remove(id_);
    }

    void Start() {
        id_ = server_->registry->Add([weak = weak_from_this()] {
            if (auto self = weak.lock()) net::post(self->exec_, [self] { self->close(); });
        });
        if (id_ == 0) return close();
        net::dispatch(exec_, [self = shared_from_this()] { self->readHeader(); });
    }

    // Runs on the handler thread while the session waits for the handler.
    Result<std::shared_ptr<WebSocketConn>> UpgradeWebSocket(Context& c) override {
        using Outcome = Result<std::shared_ptr<WebSocketConn>>;
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        net::post(exec_, [self = shared_from_this(), promise] {
            self->hijacked_ = true;
            if (self->id_) {
                self->server_->registry->Remove(self->id_);
                self->id_ = 0;
            }
            detail::AcceptWebSocket(self->server_, self->server_->registry, std::move(self->stream_),
                                    std::move(self->request_), self->ip_ + ":" + std::to_string(self->port_),
                                    self->opts().websocket_idle_timeout, [promise](Outcome r) { promise->set_value(std::move(r)); });
        });
        c.MarkHijacked();
        Outcome r = Fail(ErrorKind::Closed, "websocket: server stopped");
        try {
            r = future.get();
        } catch (const std::future_error&) {
        }
        c.Res().status = r ? 101 : 400;
        return r;
    }

private:
    const ServerOptions& opts() const { return server_->options; }

    void readHeader() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(opts().header_limit));
        // The route sets the real limit once the head is known (an empty optional would refuse all bodies).
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        stream_.expires_after(opts().header_timeout);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 beast::bind_front_handler(&Session::onHeader, shared_from_this()));
    }

    void onHeader(beast::error_code ec, std::size_t) {
        if (ec == bhttp::error::header_limit) return answerRaw(431, "431 Request Header Fields Too Large");
        if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset || ec == net::error::bad_descriptor)
            return close();
        if (ec) return answerRaw(400, "400 Bad Request");

        const auto& h = parser_->get();
        if (!acceptableTransferCoding(h)) return answerRaw(400, "400 Bad Request");
        std::string_view target = sv(h.target());
        match_ = server_->engine->Find(sv(h.method_string()), target.substr(0, target.find('?')));
        std::size_t limit = match_ ? match_->body_limit : kDefaultBodyLimit;
        parser_->body_limit(limit);
        if (auto n = parser_->content_length(); n && *n > limit) return tooLarge();
        if (text::EqualFold(sv(h[bhttp::field::expect]), "100-continue") && !parser_->is_done()) {
            auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, h.version());
            stream_.expires_after(opts().write_timeout);
            bhttp::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code wec, std::size_t) {
                if (wec) return self->close();
                self->readBody();
            });
            return;
        }
        readBody();
    }

    void readBody() {
        // A request without body is complete with its head.
        if (parser_->is_done()) return onBody({}, 0);
        stream_.expires_after(opts().body_timeout);
        bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::onBody, shared_from_this()));
    }

    void onBody(beast::error_code ec, std::size_t) {
        if (ec == bhttp::error::body_limit) return tooLarge();
        if (ec) return close();
        stream_.expires_never();
        request_ = parser_->release();
        parser_.reset();
        keep_alive_ = request_.keep_alive();
        version_ = request_.version();
        Request req = toRequest(request_.base(), ip_, port_);
        req.body = std::move(request_.body());
        request_.body().clear();
        submit(std::move(req), false);
    }

    // The body is over its route's limit: the middleware still sees the request, then the
    // connection closes since the rest of the body is never read.
    void tooLarge() {
        Request req = toRequest(parser_->get().base(), ip_, port_);
        version_ = parser_->get().version();
        parser_.reset();
        keep_alive_ = false;
        submit(std::move(req), true);
    }

    // Runs the request where its route asks: here on the network thread, or handed to a pool
    // thread. With that pool's threads busy and its queue full, the middleware answers 503 here
    // (it never blocks) and the connection closes. The fixed answer to a body over its limit
    // is made here as well.
    void submit(Request req, bool too_large) {
        std::optional<Engine::Match> match = std::exchange(match_, std::nullopt);
        RunOn where = too_large ? RunOn::Network : match ? match->run_on : Engine::kUnmatchedRunOn;
        if (where == RunOn::Network) {
            // No hooks: taking the connection over needs the strand this runs on.
            Response res = serve(req, std::move(match), too_large, nullptr);
            return finish(res);
        }
        auto self = shared_from_this();
        auto job = std::make_shared<Job>(Job{std::move(req), std::move(match)});
        auto& pool = where == RunOn::Store ? server_->store_executor : server_->executor;
        auto outcome = pool.Submit([self, job, too_large] { self->handle(*job, too_large); });
        if (outcome == Executor::Outcome::Accepted) return;
        Request& rejected = job->req;
        if (outcome == Executor::Outcome::Stopped) return close();
        Response res;
        res.close_connection = true;
        static const Handler kBusy = busyAnswer;
        try {
            server_->engine->ServeWith(rejected, res, kBusy, nullptr);
        } catch (const std::exception& e) {
            logError("http: answering 503 failed, connection dropped", e.what());
            return close();
        } catch (...) {
            logError("http: answering 503 failed, connection dropped", "unknown exception");
            return close();
        }
        keep_alive_ = false;
        finish(res);
    }

    void logError(const std::string& message, const std::string& error) {
        if (opts().error_log) opts().error_log(message, error);
    }

    struct Job {
        Request req;
        std::optional<Engine::Match> match;
    };
    // An answer as it goes out, made on the pool thread; the request goes back with it, so that
    // each side frees what it allocated.
    struct Ready {
        std::string head, body;
        bool keep = false;
        Request req;
    };

    // Pool thread. The head text is made here too: the network thread only sends.
    void handle(Job& job, bool too_large) {
        Response res = serve(job.req, std::move(job.match), too_large, this);
        const bool keep = keep_alive_ && !res.close_connection;
        std::optional<std::string> head;
        if (!res.abort_connection) head = detail::AnswerHead(res, version_, keep);
        if (!head) {
            auto kept = std::make_shared<Response>(std::move(res));
            net::post(exec_, [self = shared_from_this(), kept] { self->finish(*kept); });
            return;
        }
        auto ready = std::make_shared<Ready>();
        ready->head = std::move(*head);
        if (!res.head_only && !detail::Bodiless(res.status)) ready->body = std::move(res.body);
        ready->keep = keep;
        ready->req = std::move(job.req);
        net::post(exec_, [self = shared_from_this(), ready] {
            if (self->hijacked_) return;
            self->sendText(std::move(ready->head), std::move(ready->body), ready->keep);
        });
    }

    Response serve(Request& req, std::optional<Engine::Match> match, bool too_large, ConnectionHooks* hooks) {
        Response res;
        res.head_only = req.method == "HEAD";
        try {
            if (too_large) {
                static const Handler kTooLarge = tooLargeAnswer;
                res.close_connection = true;
                server_->engine->ServeWith(req, res, kTooLarge, nullptr);
            } else {
                server_->engine->Serve(req, res, std::move(match), hooks);
            }
        } catch (const std::exception& e) {
            // Nothing caught it: drop the connection, keep the server.
            logError("http: handler failed, connection dropped: " + req.method + " " + req.path, e.what());
            res.abort_connection = true;
        } catch (...) {
            logError("http: handler failed, connection dropped: " + req.method + " " + req.path, "unknown exception");
            res.abort_connection = true;
        }
        return res;
    }

    void finish(Response& res) {
        if (hijacked_) return;
        if (res.abort_connection) return close();
        bool keep = keep_alive_ && !res.close_connection;
        if (auto head = detail::AnswerHead(res, version_, keep)) {
            const bool withBody = !res.head_only && !detail::Bodiless(res.status);
            return sendText(std::move(*head), withBody ? std::move(res.body) : std::string(), keep);
        }
        stream_.expires_after(opts().write_timeout);
        auto msg = detail::BeastAnswer(res, version_, keep);
        bhttp::async_write(stream_, *msg, [msg, self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
            self->written(ec, keep);
        });
    }

    // An answer is out: the next request, or the end of the connection.
    void written(beast::error_code ec, bool keep) {
        if (ec || !keep) return close();
        readHeader();
    }

    // Writes an answer's head and body text, then reads on or closes.
    void sendText(std::string head, std::string body, bool keep) {
        // Most answers fit the socket's send buffer: they go out at once, with no write left pending.
        auto sent = sendNow(head, body);
        if (!sent) return close();
        if (*sent == head.size() + body.size()) return written({}, keep);
        // The rest waits for the socket, under the write time-out.
        struct Text {
            std::string head, body;
        };
        auto text = std::make_shared<Text>(Text{std::move(head), std::move(body)});
        std::array<net::const_buffer, 2> buffers{net::buffer(text->head), net::buffer(text->body)};
        if (*sent < text->head.size()) {
            buffers[0] += *sent;
        } else {
            buffers[1] += *sent - text->head.size();
            buffers[0] = net::const_buffer();
        }
        stream_.expires_after(opts().write_timeout);
        net::async_write(stream_, buffers, [text, self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
            self->written(ec, keep);
        });
    }

    // One non-blocking send of head and body: the bytes taken (0 when the socket is full), or
    // nullopt when the connection failed. No write is pending while this runs.
    std::optional<std::size_t> sendNow(std::string_view head, std::string_view body) {
        iovec iov[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = body.empty() ? 1 : 2;
        for (;;) {
            ssize_t n = ::sendmsg(stream_.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            return std::nullopt;
        }
    }

    // Answers a request that never reached the engine (malformed head), then closes.
    void answerRaw(unsigned status, std::string text) {
        auto msg = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
        msg->set(bhttp::field::content_type, "text/plain; charset=utf-8");
        msg->keep_alive(false);
        msg->body() = std::move(text);
        msg->prepare_payload();
        stream_.expires_after(opts().write_timeout);
        bhttp::async_write(stream_, *msg,
                           [self = shared_from_this(), msg](beast::error_code, std::size_t) { self->close(); });
    }

    void close() {
        if (hijacked_) return;
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    std::shared_ptr<Server::Impl> server_;
    net::any_io_executor exec_;  // the connection's strand
    // Everything below is used on the strand only.
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::optional<Engine::Match> match_;  // the route of the request being read
    detail::BeastRequest request_;
    std::string ip_;
    uint16_t port_ = 0;
    unsigned version_ = 11;
    bool keep_alive_ = true;
    bool hijacked_ = false;
    uint64_t id_ = 0;
};

}  // namespace

void Server::Impl::doAccept() {
    acceptor.async_accept(net::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
        if (!self->acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly rather than spin.
            auto timer = std::make_shared<net::steady_timer>(self->acceptor.get_executor(), std::chrono::milliseconds(50));
            timer->async_wait([self, timer](beast::error_code) {
                if (self->acceptor.is_open()) self->doAccept();
            });
            return;
        }
        std::make_shared<Session>(self, std::move(s))->Start();
        self->doAccept();
    });
}

Server::Server(std::shared_ptr<const Engine> engine, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(engine), std::move(options))) {}

Server::~Server() { Stop(); }

namespace {

// The host's lack of IPv6: no such socket family, or no IPv6 address to bind.
bool noIpv6(const beast::error_code& ec) {
    namespace errc = boost::system::errc;
    return ec == errc::address_family_not_supported || ec == errc::address_not_available ||
           ec == errc::protocol_not_supported;
}

}  // namespace

Result<void> Server::Listen() {
    std::lock_guard lock(impl_->mu);
    if (impl_->listening) return {};
    const auto& o = impl_->options;
    std::string shown = (o.host.empty() || o.host == "0.0.0.0" ? std::string() : o.host) + ":" + std::to_string(o.port);
    auto fail = [&](std::string_view op, const beast::error_code& ec) {
        std::string msg = ec.message();
        if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
        beast::error_code ignored;
        impl_->acceptor.close(ignored);
        return Fail(ErrorKind::Io, "listen tcp " + shown + ": " + std::string(op) + ": " + msg);
    };
    beast::error_code ec;
    // Opens and binds the acceptor; the operation that failed, or nothing.
    auto bindTo = [&](const tcp::endpoint& at, bool dualStack) -> std::string_view {
        impl_->acceptor.open(at.protocol(), ec);
        if (ec) return "socket";
        if (dualStack) impl_->acceptor.set_option(net::ip::v6_only(false), ec);
        if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (ec) return "setsockopt";
        impl_->acceptor.bind(at, ec);
        return ec ? "bind" : "";
    };
    std::string_view failed;
    if (o.host.empty()) {
        // Every interface: one IPv6 socket that takes IPv4 as well, or IPv4 alone where the
        // host has no IPv6. A taken port is no reason to fall back.
        failed = bindTo(tcp::endpoint(tcp::v6(), o.port), true);
        if (!failed.empty() && noIpv6(ec)) {
            beast::error_code ignored;
            impl_->acceptor.close(ignored);
            failed = bindTo(tcp::endpoint(tcp::v4(), o.port), false);
        }
    } else {
        auto address = net::ip::make_address(o.host, ec);
        if (ec) return Fail(ErrorKind::Invalid, "listen tcp " + shown + ": bad address");
        failed = bindTo(tcp::endpoint(address, o.port), false);
    }
    if (!failed.empty()) return fail(failed, ec);
    impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    impl_->port = impl_->acceptor.local_endpoint(ec).port();
    impl_->listening = true;
    return {};
}

uint16_t Server::Port() const {
    std::lock_guard lock(impl_->mu);
    return impl_->port;
}

void Server::Start() {
    std::lock_guard lock(impl_->mu);
    if (impl_->started || impl_->stopped || !impl_->listening) return;
    impl_->started = true;
    impl_->work.emplace(impl_->ioc.get_executor());
    net::dispatch(impl_->acceptor.get_executor(), [self = impl_] { self->doAccept(); });
    int n = std::max(1, impl_->options.io_threads);
    for (int i = 0; i < n; ++i) {
        impl_->threads.emplace_back([self = impl_.get()] {
            self->ioc.run();
            {
                std::lock_guard lock(self->mu);
                ++self->ranOut;
            }
            self->cv.notify_all();
        });
    }
}

void Server::Stop() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->stopped) return;
        impl_->stopped = true;
        if (!impl_->started) {
            beast::error_code ec;
            impl_->acceptor.close(ec);
            return;
        }
    }
    {
        std::promise<void> closed;
        net::post(impl_->acceptor.get_executor(), [self = impl_, &closed] {
            beast::error_code ec;
            self->acceptor.close(ec);
            closed.set_value();
        });
        closed.get_future().wait();
    }
    impl_->registry->CloseAll();
    impl_->executor.Stop();
    impl_->store_executor.Stop();
    {
        std::unique_lock lock(impl_->mu);
        impl_->work.reset();
        threads = std::move(impl_->threads);
        // Every socket is closed, so the network threads run out of work; a straggler is cut off.
        impl_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->ranOut == threads.size(); });
    }
    impl_->ioc.stop();
    for (auto& t : threads) t.join();
}

}  // namespace ranvex::platform::http
