#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/modbus/protocol_data_unit.h"
#include "platform/net/tcp_conn.h"
#include "platform/stop/idle_timer.h"

namespace ranvex::internal::modbus {

// One TCP link trading MBAP frames.
class tcpTransporter : public virtual Transporter {
public:
    std::string Address;                       // host:port
    std::chrono::milliseconds Timeout{0};      // connect time-out and deadline of one exchange; 0 or less: none
    std::chrono::milliseconds IdleTimeout{0};  // 0 or less: never closed for idleness
    LinkLogger Logger;                         // frame dumps and the idle notice
    // Runs once a request is written, while its answer is on the way; the time it takes is
    // added to the answer's deadline. Empty: nothing.
    std::function<void()> Meanwhile;
    // Once fired, the wait of the request in flight ends at once; must outlive the link.
    const platform::stop::StopSignal* Stop = nullptr;

    tcpTransporter() = default;
    ~tcpTransporter() override;
    tcpTransporter(const tcpTransporter&) = delete;
    tcpTransporter& operator=(const tcpTransporter&) = delete;

    Outcome<void> Close() override;
    Outcome<void> Connect() override;
    Outcome<Bytes> Send(std::span<const std::uint8_t> aduRequest) override;

private:
    Outcome<void> connectLocked();  // mu held
    // Reads until `need` bytes are held; `frameHeld` of them belong to the frame being read.
    Outcome<void> fill(std::size_t need, std::size_t frameHeld);
    void flush();
    void startCloseTimer();
    void closeIdle();

    std::mutex mu;  // guards conn, lastActivity, and every exchange
    std::unique_ptr<platform::net::Conn> conn;
    std::chrono::steady_clock::time_point lastActivity;
    // Bytes read from the stream and not yet taken: one read takes a whole answer, and what
    // came past it waits here for the next exchange, as it would in the socket.
    std::array<std::uint8_t, 520> held{};
    std::size_t heldCount = 0;
    platform::stop::IdleTimer closeTimer;  // declared last: stopped before the connection goes
};

}  // namespace ranvex::internal::modbus
