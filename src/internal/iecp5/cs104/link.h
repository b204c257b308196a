#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/iecp5/clog/clog.h"
#include "internal/iecp5/cs104/apci.h"
#include "internal/iecp5/cs104/config.h"

namespace ranvex::internal::iecp5::cs104 {

using Clock = std::chrono::steady_clock;

// Sequence numbers run modulo 32768.
inline std::uint16_t seqNoCount(std::uint16_t next, std::uint16_t ack) {
    return static_cast<std::uint16_t>(next >= ack ? next - ack : next + 32768 - ack);
}

struct seqPending {
    std::uint16_t seq;
    Clock::time_point sendTime;
};

// What one step of the link produced: frames to write, data units received
// (in order), and, when the connection must end, the reason.
struct LinkOutput {
    std::vector<Bytes> frames;
    std::vector<Bytes> received;
    std::optional<std::string> closeReason;
};

// The link procedures of one connection as a state machine: whole frames in,
// the clock's ticks in, frames and received data units out. Knows no socket and
// no thread; the client serialises every call.
class Link {
public:
    Link(const Config& cfg, Clock::time_point now, const clog::Clog* log = nullptr);

    // Data transfer is active and the k window has room.
    bool CanSend() const;
    bool IsActive() const { return isActive_; }

    // Frames one encoded data unit as the next I-frame; a unit too long for a
    // frame is dropped.
    void SendIFrame(std::span<const std::uint8_t> asdu, Clock::time_point now, LinkOutput& out);
    void SendStartDt(Clock::time_point now, LinkOutput& out);
    void SendStopDt(Clock::time_point now, LinkOutput& out);

    void OnTick(Clock::time_point now, LinkOutput& out);
    // One whole frame: start octet and a length of 4 to 253, as the reader checked.
    void OnFrame(std::span<const std::uint8_t> frame, Clock::time_point now, LinkOutput& out);

    std::uint16_t seqNoSend() const { return seqNoSend_; }
    std::uint16_t ackNoSend() const { return ackNoSend_; }
    std::uint16_t seqNoRcv() const { return seqNoRcv_; }
    std::uint16_t ackNoRcv() const { return ackNoRcv_; }
    std::size_t pendingCount() const { return pending_.size(); }

private:
    bool updateAckNoOut(std::uint16_t ackNo);
    void sendS(LinkOutput& out);
    void sendU(std::uint8_t function, LinkOutput& out);
    void close(const char* reason, LinkOutput& out);
    static bool expired(const std::optional<Clock::time_point>& mark, Clock::time_point now, Duration d) {
        return mark && now - *mark >= d;
    }

    Config cfg_;
    const clog::Clog* log_;
    std::uint16_t seqNoSend_ = 0, ackNoSend_ = 0, seqNoRcv_ = 0, ackNoRcv_ = 0;
    std::deque<seqPending> pending_;
    bool isActive_ = false;
    // Marks; none means far future (never expires).
    std::optional<Clock::time_point> testFrameMark_, unAckRcvMark_, startDtSince_, stopDtSince_;
    Clock::time_point idleMark_;
};

}  // namespace ranvex::internal::iecp5::cs104
