#pragma once
// A WebSocket client over the network library, as a browser would use the live channels,
// plus the misbehaviours a test needs: dropping the socket, never reading.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace ranvex::testing {

class LiveClient {
public:
    // receiveBuffer > 0 shrinks the socket's receive buffer (a reader that falls behind soon).
    bool Connect(unsigned short port, const std::string& target, int receiveBuffer = 0) {
        namespace net = boost::asio;
        boost::beast::error_code ec;
        auto& sock = ws_.next_layer();
        sock.open(net::ip::tcp::v4(), ec);
        if (ec) return false;
        if (receiveBuffer > 0) sock.set_option(net::socket_base::receive_buffer_size(receiveBuffer), ec);
        sock.connect({net::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) return false;
        ws_.handshake("127.0.0.1", target, ec);
        return !ec;
    }

    bool Send(const std::string& text) {
        boost::beast::error_code ec;
        ws_.text(true);
        ws_.write(boost::asio::buffer(text), ec);
        return !ec;
    }

    // The next message, or nothing when none came within the timeout or the connection ended.
    std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        boost::beast::flat_buffer buf;
        std::optional<std::string> out;
        bool done = false;
        ws_.async_read(buf, [&](boost::beast::error_code ec, std::size_t) {
            done = true;
            if (!ec) out = boost::beast::buffers_to_string(buf.data());
        });
        ioc_.restart();
        ioc_.run_for(timeout);
        if (!done) {
            boost::beast::error_code ec;
            ws_.next_layer().cancel(ec);
            ioc_.restart();
            ioc_.run();
            broken_ = true;  // a cancelled read leaves the stream unusable
        }
        return out;
    }

    // Sends a close frame and waits for the server's; true when the server answered with one.
    bool CloseFrame() {
        boost::beast::error_code ec;
        ws_.close(boost::beast::websocket::close_code::normal, ec);
        return !ec;
    }

    // Closes the socket without a close frame.
    void Drop() {
        boost::beast::error_code ec;
        ws_.next_layer().close(ec);
    }

    bool Broken() const { return broken_; }

private:
    boost::asio::io_context ioc_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
    bool broken_ = false;
};

}  // namespace ranvex::testing
