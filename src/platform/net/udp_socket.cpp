#include "platform/net/udp_socket.h"

#include <fcntl.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace ranvex::platform::net {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

std::string lowerFirst(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

asio::ip::address_v4 toAsio(const Ipv4& ip) { return asio::ip::address_v4(ip.ToUint()); }

}  // namespace

// The socket lives on its strand; callers wait on mu/cv. A received datagram waits in the
// socket's own buffer until a caller takes it, so a receive that times out loses nothing.
struct UdpSocket::Impl : std::enable_shared_from_this<UdpSocket::Impl> {
    explicit Impl(IoService& service)
        : context(service.Context()), strand(asio::make_strand(service.Context())), socket(strand) {}

    asio::io_context& context;
    asio::strand<asio::io_context::executor_type> strand;
    udp::socket socket;  // on the strand
    std::uint16_t port = 0;

    mutable std::mutex mu;
    std::condition_variable cv;
    bool closed = false;                   // guarded by mu
    bool released = false;                 // guarded by mu: the socket itself is closed
    bool receiving = false;                // guarded by mu
    std::vector<std::uint8_t> rbuf = std::vector<std::uint8_t>(65536);  // filled only while !held
    bool held = false;                     // guarded by mu: rbuf holds a datagram not yet taken
    std::size_t heldSize = 0;              // guarded by mu
    udp::endpoint from;                    // written by the receive, read under mu once held
    std::optional<error_code> rerr;        // guarded by mu

    std::string what() const { return "udp 0.0.0.0:" + std::to_string(port); }

    void startReceive() {  // on the strand
        socket.async_receive_from(asio::buffer(rbuf), from, [self = shared_from_this()](const error_code& ec, std::size_t n) {
            std::lock_guard lock(self->mu);
            self->receiving = false;
            if (ec) {
                // A port-unreachable report for an earlier send is no failure of this socket.
                if (ec == asio::error::connection_refused) {
                    self->cv.notify_all();
                    return;
                }
                if (!self->rerr) self->rerr = ec;
            } else {
                self->held = true;
                self->heldSize = n;
            }
            self->cv.notify_all();
        });
    }
};

Result<std::unique_ptr<UdpSocket>> UdpSocket::Bind(std::uint16_t port, IoService& service) {
    auto impl = std::make_shared<Impl>(service);
    const std::string shown = "listen udp :" + std::to_string(port);
    error_code ec;
    impl->socket.open(udp::v4(), ec);
    if (ec) return Fail(ErrorKind::Io, shown + ": socket: " + lowerFirst(ec.message()));
    // Not inherited by a program this process starts: the port must go with the socket.
    ::fcntl(impl->socket.native_handle(), F_SETFD, FD_CLOEXEC);
    impl->socket.set_option(asio::socket_base::broadcast(true), ec);
    if (ec) return Fail(ErrorKind::Io, shown + ": setsockopt: " + lowerFirst(ec.message()));
    impl->socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
    if (ec) return Fail(ErrorKind::Io, shown + ": bind: " + lowerFirst(ec.message()));
    impl->port = impl->socket.local_endpoint(ec).port();
    return std::unique_ptr<UdpSocket>(new UdpSocket(std::move(impl)));
}

UdpSocket::~UdpSocket() { Close(); }

std::uint16_t UdpSocket::LocalPort() const { return impl_->port; }

bool UdpSocket::IsClosed() const {
    std::lock_guard lock(impl_->mu);
    return impl_->closed;
}

void UdpSocket::Close() {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->closed) return;
        impl_->closed = true;
        impl_->cv.notify_all();
    }
    error_code ec;
    if (impl_->strand.running_in_this_thread()) {
        impl_->socket.close(ec);
        return;
    }
    // The port is free once Close returns: a socket bound next to it right away
    // must not find it taken.
    asio::post(impl_->strand, [impl = impl_] {  // does not block
        error_code e;
        impl->socket.close(e);
        std::lock_guard lock(impl->mu);
        impl->released = true;
        impl->cv.notify_all();
    });
    std::unique_lock lock(impl_->mu);
    while (!impl_->released) {
        if (impl_->cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return impl_->released; })) break;
        // A stopped service runs no handler: nothing else touches the socket now.
        if (impl_->context.stopped()) {
            impl_->socket.close(ec);
            impl_->released = true;
        }
    }
}

Result<void> UdpSocket::SendTo(const Ipv4& ip, std::uint16_t port, std::span<const std::uint8_t> data, Deadline deadline) {
    const std::string what = "write " + impl_->what() + "->" + ip.String() + ":" + std::to_string(port);
    struct Step {
        bool done = false;
        error_code ec;
    };
    auto step = std::make_shared<Step>();
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->closed) return Fail(ErrorKind::Closed, what + ": use of closed network connection");
    }
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(data.begin(), data.end());
    udp::endpoint to(toAsio(ip), port);
    // Starts an asynchronous send; the handler takes a short lock and never blocks.
    asio::post(impl_->strand, [impl = impl_, bytes, to, step] {
        impl->socket.async_send_to(asio::buffer(*bytes), to, [impl, bytes, step](const error_code& ec, std::size_t) {
            std::lock_guard lock(impl->mu);
            step->done = true;
            step->ec = ec;
            impl->cv.notify_all();
        });
    });
    std::unique_lock lock(impl_->mu);
    auto ready = [&] { return step->done || impl_->closed; };
    if (!deadline) {
        impl_->cv.wait(lock, ready);
    } else if (!impl_->cv.wait_until(lock, *deadline, ready)) {
        return Fail(ErrorKind::Timeout, what + ": i/o timeout");
    }
    if (!step->done || (impl_->closed && step->ec)) return Fail(ErrorKind::Closed, what + ": use of closed network connection");
    if (step->ec) return Fail(ErrorKind::Write, what + ": " + lowerFirst(step->ec.message()));
    return {};
}

Result<UdpSocket::Datagram> UdpSocket::ReceiveFrom(std::span<std::uint8_t> buf, Deadline deadline) {
    const std::string what = "read " + impl_->what();
    std::unique_lock lock(impl_->mu);
    for (;;) {
        if (impl_->closed) return Fail(ErrorKind::Closed, what + ": use of closed network connection");
        if (impl_->held) {
            Datagram d;
            d.Size = std::min(buf.size(), impl_->heldSize);
            d.Truncated = impl_->heldSize > buf.size();
            if (d.Size > 0) std::memcpy(buf.data(), impl_->rbuf.data(), d.Size);
            d.FromIp = Ipv4::FromUint(impl_->from.address().to_v4().to_uint());
            d.FromPort = impl_->from.port();
            impl_->held = false;
            return d;
        }
        if (impl_->rerr) return Fail(ErrorKind::Read, what + ": " + lowerFirst(impl_->rerr->message()));
        if (!impl_->receiving) {
            impl_->receiving = true;
            asio::post(impl_->strand, [impl = impl_] { impl->startReceive(); });  // does not block
        }
        auto ready = [&] { return impl_->held || impl_->closed || impl_->rerr || !impl_->receiving; };
        if (!deadline) {
            impl_->cv.wait(lock, ready);
        } else if (!impl_->cv.wait_until(lock, *deadline, ready)) {
            return Fail(ErrorKind::Timeout, what + ": i/o timeout");
        }
    }
}

}  // namespace ranvex::platform::net
