#include <deque>
#include <future>
#include <mutex>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/http/beast_detail.h"

namespace ranvex::platform::http::detail {
namespace {

namespace net = boost::asio;
namespace websocket = beast::websocket;

std::string closeText(int code, const std::string& reason) {
    struct Name {
        int code;
        const char* text;
    };
    static constexpr Name kNames[] = {
        {1000, "(normal)"}, {1001, "(going away)"}, {1002, "(protocol error)"}, {1003, "(unsupported data)"},
        {1005, "(no status)"}, {1006, "(abnormal closure)"}, {1007, "(invalid payload data)"},
        {1008, "(policy violation)"}, {1009, "(message too big)"}, {1010, "(mandatory extension missing)"},
        {1011, "(internal server error)"}, {1015, "(TLS handshake error)"},
    };
    std::string out = "websocket: close " + std::to_string(code);
    for (const auto& n : kNames)
        if (n.code == code) out += std::string(" ") + n.text;
    if (!reason.empty()) out += ": " + reason;
    return out;
}

class WsConn final : public WebSocketConn, public std::enable_shared_from_this<WsConn> {
public:
    WsConn(std::shared_ptr<void> keep_alive, std::shared_ptr<ConnectionRegistry> registry, beast::tcp_stream stream,
           std::string remote, std::chrono::milliseconds idle_timeout)
        : idle_timeout_(idle_timeout),
          keep_alive_(std::move(keep_alive)),
          registry_(std::move(registry)),
          exec_(stream.get_executor()),
          ws_(stream.release_socket()),
          timer_(exec_),
          remote_(std::move(remote)) {}

    ~WsConn() override {
        if (id_) registry_->Remove(id_);
    }

    // On the strand.
    void Accept(BeastRequest req, std::function<void(Result<std::shared_ptr<WebSocketConn>>)> done) {
        request_ = std::move(req);
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        // A client that answers nothing, not even the pings sent at half the idle time, is
        // half-open and ends with a read failure.
        if (idle_timeout_.count() > 0) {
            timeouts.idle_timeout = std::chrono::duration_cast<websocket::stream_base::duration>(idle_timeout_);
            timeouts.keep_alive_pings = true;
        } else {
            timeouts.idle_timeout = websocket::stream_base::none();
            timeouts.keep_alive_pings = false;
        }
        ws_.set_option(timeouts);
        ws_.async_accept(request_, [self = shared_from_this(), done = std::move(done)](beast::error_code ec) {
            self->request_ = {};
            if (ec) return done(Fail(ErrorKind::Protocol, "websocket: " + ec.message()));
            self->ws_.text(true);
            self->id_ = self->registry_->Add([weak = self->weak_from_this()] {
                if (auto s = weak.lock()) s->Close();
            });
            if (self->id_ == 0) self->closeNow();
            done(std::static_pointer_cast<WebSocketConn>(self));
        });
    }

    Result<std::string> Read() override {
        std::lock_guard lock(read_mu_);
        if (closed_) return Fail(ErrorKind::Closed, "websocket: use of closed network connection");
        struct Outcome {
            beast::error_code ec;
            std::string data;
            websocket::close_reason reason;
        };
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        net::post(exec_, [self = shared_from_this(), promise] {
            self->ws_.async_read(self->read_buffer_, [self, promise](beast::error_code ec, std::size_t) {
                Outcome o;
                o.ec = ec;
                if (!ec) o.data = beast::buffers_to_string(self->read_buffer_.data());
                if (ec == websocket::error::closed) o.reason = self->ws_.reason();
                self->read_buffer_.consume(self->read_buffer_.size());
                promise->set_value(std::move(o));
            });
        });
        Outcome o;
        try {
            o = future.get();
        } catch (const std::future_error&) {
            return Fail(ErrorKind::Closed, "websocket: server stopped");
        }
        if (!o.ec) return std::move(o.data);
        return Fail(readFailure(o.ec, o.reason));
    }

    bool IsAsync() const override { return true; }

    void StartReading(std::function<void(std::string)> on_message, std::function<void(Error)> on_end) override {
        net::post(exec_, [self = shared_from_this(), on_message = std::move(on_message), on_end = std::move(on_end)]() mutable {
            self->on_message_ = std::move(on_message);
            self->on_end_ = std::move(on_end);
            self->readNext();
        });
    }

    Result<void> WriteText(std::string_view message, std::chrono::milliseconds deadline) override {
        std::lock_guard lock(write_mu_);
        auto promise = std::make_shared<std::promise<Result<void>>>();
        auto future = promise->get_future();
        WriteTextAsync(std::make_shared<const std::string>(message), deadline,
                       [promise](Result<void> r) { promise->set_value(std::move(r)); });
        try {
            return future.get();
        } catch (const std::future_error&) {
            return Fail(ErrorKind::Closed, "websocket: server stopped");
        }
    }

    void WriteTextAsync(std::shared_ptr<const std::string> message, std::chrono::milliseconds deadline,
                        std::function<void(Result<void>)> done) override {
        if (closed_) return done(Fail(ErrorKind::Closed, "websocket: use of closed network connection"));
        // From a write's completion (on the strand) the next write starts at once.
        net::dispatch(exec_, [self = shared_from_this(), message = std::move(message), deadline, done = std::move(done)]() mutable {
            self->startWrite(std::move(message), deadline, std::move(done));
        });
    }

    void Close() override {
        if (closed_.exchange(true)) return;
        net::post(exec_, [self = shared_from_this()] { self->closeNow(); });
    }

    void SetCloseHandler(std::function<void(int, std::string)> handler) override {
        std::lock_guard lock(handler_mu_);
        close_handler_ = std::move(handler);
    }

    std::string RemoteAddress() const override { return remote_; }

private:
    // What a failed read means; runs the close handler for the peer's close frame.
    Error readFailure(const beast::error_code& ec, const websocket::close_reason& cr) {
        if (ec == websocket::error::closed) {
            int code = cr.code == websocket::close_code::none ? 1005 : static_cast<int>(cr.code);
            std::string reason(cr.reason.data(), cr.reason.size());
            std::function<void(int, std::string)> handler;
            {
                std::lock_guard hl(handler_mu_);
                handler = close_handler_;
            }
            if (handler) handler(code, reason);
            return Error{ErrorKind::Closed, closeText(code, reason)};
        }
        return Error{closed_ ? ErrorKind::Closed : ErrorKind::Read, "read tcp " + remote_ + ": " + ec.message()};
    }

    // On the strand: the asynchronous reader.
    void readNext() {
        ws_.async_read(read_buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (!ec) {
                std::string data = beast::buffers_to_string(self->read_buffer_.data());
                self->read_buffer_.consume(self->read_buffer_.size());
                // An idle client keeps no large buffer from an earlier big message.
                if (self->read_buffer_.capacity() > 8192) self->read_buffer_.shrink_to_fit();
                if (self->on_message_) self->on_message_(std::move(data));
                return self->readNext();
            }
            websocket::close_reason reason;
            if (ec == websocket::error::closed) reason = self->ws_.reason();
            // An idle write timer would keep the connection alive until it fires.
            if (!self->writing_) self->stopWriteTimer();
            Error failure = self->readFailure(ec, reason);
            // Dropping the callbacks here ends the reference cycle through the owner.
            auto end = std::move(self->on_end_);
            self->on_end_ = nullptr;
            self->on_message_ = nullptr;
            if (end) end(std::move(failure));
        });
    }

    // On the strand.
    void startWrite(std::shared_ptr<const std::string> message, std::chrono::milliseconds deadline,
                    std::function<void(Result<void>)> done) {
        if (closed_) return done(Fail(ErrorKind::Closed, "websocket: use of closed network connection"));
        if (writing_) {
            // A caller that did not wait for the write before: its message goes out after it,
            // never as a second write on the stream at once.
            pending_.push_back({std::move(message), deadline, std::move(done)});
            return;
        }
        writing_ = true;
        write_deadline_ = std::chrono::steady_clock::now() + deadline;
        if (!timer_armed_ || write_deadline_ < timer_expiry_) armWriteTimer();
        const std::string& bytes = *message;
        ws_.async_write(net::buffer(bytes), [self = shared_from_this(), message, done = std::move(done)](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            Result<void> written;
            if (ec && self->timed_out_) written = Fail(ErrorKind::Timeout, "write tcp " + self->remote_ + ": i/o timeout");
            else if (ec) written = Fail(self->closed_ ? ErrorKind::Closed : ErrorKind::Write, "write tcp " + self->remote_ + ": " + ec.message());
            self->startPending();
            done(std::move(written));
        });
    }

    // On the strand: the writes that waited, in order (each fails at once once closed).
    void startPending() {
        while (!writing_ && !pending_.empty()) {
            PendingWrite next = std::move(pending_.front());
            pending_.pop_front();
            startWrite(std::move(next.message), next.deadline, std::move(next.done));
        }
    }

    // On the strand. One timer watches the writes: it is not re-armed per write but, when it
    // fires, for the deadline of the write then in flight, and it stops once none is.
    void armWriteTimer() {
        timer_armed_ = true;
        timer_expiry_ = write_deadline_;
        const uint64_t generation = ++timer_generation_;
        timer_.expires_at(timer_expiry_);
        timer_.async_wait([self = shared_from_this(), generation](beast::error_code ec) {
            if (generation != self->timer_generation_) return;  // re-armed or stopped since
            self->timer_armed_ = false;
            if (ec || !self->writing_ || self->closed_) return;
            if (std::chrono::steady_clock::now() < self->write_deadline_) return self->armWriteTimer();
            self->timed_out_ = true;
            self->closeNow();
        });
    }

    // On the strand. The wait ends as cancelled and is ignored; the next write arms anew.
    void stopWriteTimer() {
        ++timer_generation_;
        timer_armed_ = false;
        timer_.cancel();
    }

    // On the strand.
    void closeNow() {
        closed_ = true;
        stopWriteTimer();
        beast::error_code ec;
        auto& socket = beast::get_lowest_layer(ws_);
        socket.shutdown(net::socket_base::shutdown_both, ec);
        socket.close(ec);
    }

    const std::chrono::milliseconds idle_timeout_;
    std::shared_ptr<void> keep_alive_;
    std::shared_ptr<ConnectionRegistry> registry_;
    net::any_io_executor exec_;  // the connection's strand
    // Used on the strand only:
    // On the bare socket: the stream's own timeouts and the write deadline stand in for the
    // HTTP layer's timers, and each write passes one layer less.
    websocket::stream<net::ip::tcp::socket> ws_;
    net::steady_timer timer_;
    beast::flat_buffer read_buffer_;
    BeastRequest request_;
    bool writing_ = false;
    struct PendingWrite {
        std::shared_ptr<const std::string> message;
        std::chrono::milliseconds deadline;
        std::function<void(Result<void>)> done;
    };
    std::deque<PendingWrite> pending_;  // asked for while a write was in flight
    bool timed_out_ = false;
    bool timer_armed_ = false;
    uint64_t timer_generation_ = 0;
    std::chrono::steady_clock::time_point write_deadline_;  // of the write in flight
    std::chrono::steady_clock::time_point timer_expiry_;
    uint64_t id_ = 0;
    std::function<void(std::string)> on_message_;  // on the strand
    std::function<void(Error)> on_end_;            // on the strand

    const std::string remote_;
    std::atomic<bool> closed_{false};
    std::mutex read_mu_;   // one reader at a time
    std::mutex write_mu_;  // one writer at a time
    std::mutex handler_mu_;
    std::function<void(int, std::string)> close_handler_;  // guarded by handler_mu_
};

}  // namespace

void AcceptWebSocket(std::shared_ptr<void> keep_alive, std::shared_ptr<ConnectionRegistry> registry,
                     beast::tcp_stream stream, BeastRequest req, std::string remote, std::chrono::milliseconds idle_timeout,
                     std::function<void(Result<std::shared_ptr<WebSocketConn>>)> done) {
    auto conn = std::make_shared<WsConn>(std::move(keep_alive), std::move(registry), std::move(stream), std::move(remote),
                                         idle_timeout);
    conn->Accept(std::move(req), std::move(done));
}

}  // namespace ranvex::platform::http::detail
