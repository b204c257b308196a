#include <future>
#include <mutex>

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
           std::string remote)
        : keep_alive_(std::move(keep_alive)),
          registry_(std::move(registry)),
          exec_(stream.get_executor()),
          ws_(std::move(stream)),
          timer_(exec_),
          remote_(std::move(remote)) {}

    ~WsConn() override {
        if (id_) registry_->Remove(id_);
    }

    // On the strand.
    void Accept(BeastRequest req, std::function<void(Result<std::shared_ptr<WebSocketConn>>)> done) {
        request_ = std::move(req);
        beast::get_lowest_layer(ws_).expires_never();
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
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
        if (o.ec == websocket::error::closed) {
            int code = o.reason.code == websocket::close_code::none ? 1005 : static_cast<int>(o.reason.code);
            std::string reason(o.reason.reason.data(), o.reason.reason.size());
            std::function<void(int, std::string)> handler;
            {
                std::lock_guard hl(handler_mu_);
                handler = close_handler_;
            }
            if (handler) handler(code, reason);
            return Fail(ErrorKind::Closed, closeText(code, reason));
        }
        return Fail(closed_ ? ErrorKind::Closed : ErrorKind::Read, "read tcp " + remote_ + ": " + o.ec.message());
    }

    Result<void> WriteText(std::string_view message, std::chrono::milliseconds deadline) override {
        std::lock_guard lock(write_mu_);
        if (closed_) return Fail(ErrorKind::Closed, "websocket: use of closed network connection");
        auto data = std::make_shared<std::string>(message);
        auto promise = std::make_shared<std::promise<std::pair<beast::error_code, bool>>>();
        auto future = promise->get_future();
        net::post(exec_, [self = shared_from_this(), data, promise, deadline] {
            uint64_t seq = ++self->write_seq_;
            self->timed_out_ = false;
            self->timer_.expires_after(deadline);
            self->timer_.async_wait([self, seq](beast::error_code ec) {
                if (ec || seq != self->write_seq_ || !self->writing_) return;
                self->timed_out_ = true;
                self->closeNow();
            });
            self->writing_ = true;
            self->ws_.async_write(net::buffer(*data), [self, data, promise](beast::error_code ec, std::size_t) {
                self->writing_ = false;
                self->timer_.cancel();
                promise->set_value({ec, self->timed_out_});
            });
        });
        std::pair<beast::error_code, bool> outcome;
        try {
            outcome = future.get();
        } catch (const std::future_error&) {
            return Fail(ErrorKind::Closed, "websocket: server stopped");
        }
        auto [ec, timed_out] = outcome;
        if (!ec) return {};
        if (timed_out) return Fail(ErrorKind::Timeout, "write tcp " + remote_ + ": i/o timeout");
        return Fail(closed_ ? ErrorKind::Closed : ErrorKind::Write, "write tcp " + remote_ + ": " + ec.message());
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
    // On the strand.
    void closeNow() {
        closed_ = true;
        beast::error_code ec;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.shutdown(net::socket_base::shutdown_both, ec);
        socket.close(ec);
    }

    std::shared_ptr<void> keep_alive_;
    std::shared_ptr<ConnectionRegistry> registry_;
    net::any_io_executor exec_;  // the connection's strand
    // Used on the strand only:
    websocket::stream<beast::tcp_stream> ws_;
    net::steady_timer timer_;
    beast::flat_buffer read_buffer_;
    BeastRequest request_;
    uint64_t write_seq_ = 0;
    bool writing_ = false;
    bool timed_out_ = false;
    uint64_t id_ = 0;

    const std::string remote_;
    std::atomic<bool> closed_{false};
    std::mutex read_mu_;   // one reader at a time
    std::mutex write_mu_;  // one writer at a time
    std::mutex handler_mu_;
    std::function<void(int, std::string)> close_handler_;  // guarded by handler_mu_
};

}  // namespace

void AcceptWebSocket(std::shared_ptr<void> keep_alive, std::shared_ptr<ConnectionRegistry> registry,
                     beast::tcp_stream stream, BeastRequest req, std::string remote,
                     std::function<void(Result<std::shared_ptr<WebSocketConn>>)> done) {
    auto conn = std::make_shared<WsConn>(std::move(keep_alive), std::move(registry), std::move(stream), std::move(remote));
    conn->Accept(std::move(req), std::move(done));
}

}  // namespace ranvex::platform::http::detail
