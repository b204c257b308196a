/*
 * Keeps the sequence numbers, acknowledgements and timers of one connection and appends whatever
 * they call for to the caller's LinkOutput. SendIFrame and OnFrame advance the counters, while
 * OnTick compares the time marks they leave with the configured limits. Each direction has a pair
 * of counters, next number and last acknowledged, whose distance is the number of frames still
 * open. A broken rule or an expired t1 ends in close, which records the reason and stops data
 * transfer; ending the connection is left to the caller.
 */
#include "internal/iecp5/cs104/link.h"

#include <algorithm>

namespace ranvex::internal::iecp5::cs104 {

namespace {
// Stands in for a missing logger, so log_ is never null.
const clog::Clog kSilent;
constexpr auto kQuietAck = std::chrono::milliseconds(100);
}  // namespace

Link::Link(const Config& cfg, Clock::time_point now, const clog::Clog* log)
    : cfg_(cfg), log_(log ? log : &kSilent), idleMark_(now) {}

// The distance survives the wrap: with next 3 and acknowledged 32760 it is 3 + 32768 - 32760 = 11,
// which still fits k = 12. SendIFrame does not test this itself, so callers must ask first.
bool Link::CanSend() const { return isActive_ && seqNoCount(seqNoSend_, ackNoSend_) < cfg_.SendUnAckLimitK; }

void Link::SendIFrame(std::span<const std::uint8_t> asdu, Clock::time_point now, LinkOutput& out) {
    auto frame = newIFrame(seqNoSend_, seqNoRcv_, asdu);
    // Leaving before any counter moves keeps the numbering free of gaps.
    if (!frame) return;
    // An I-frame carries the receive number too, so it acknowledges everything received so far and
    // no S-frame is owed.
    ackNoRcv_ = seqNoRcv_;
    pending_.push_back({seqNoSend_, now});
    log_->Debug("TX iFrame %v", iAPCI{seqNoSend_, seqNoRcv_});
    seqNoSend_ = static_cast<std::uint16_t>((seqNoSend_ + 1) % 32768);
    idleMark_ = now;
    out.frames.push_back(std::move(*frame));
}

void Link::SendStartDt(Clock::time_point now, LinkOutput& out) {
    startDtSince_ = now;
    sendU(uStartDtActive, out);
}

void Link::SendStopDt(Clock::time_point now, LinkOutput& out) {
    stopDtSince_ = now;
    sendU(uStopDtActive, out);
}

void Link::sendS(LinkOutput& out) {
    log_->Debug("TX sFrame %v", sAPCI{seqNoRcv_});
    out.frames.push_back(newSFrame(seqNoRcv_));
    ackNoRcv_ = seqNoRcv_;
}

void Link::sendU(std::uint8_t function, LinkOutput& out) {
    log_->Debug("TX uFrame %v", uAPCI{function});
    out.frames.push_back(newUFrame(function));
}

void Link::close(const char* reason, LinkOutput& out) {
    log_->Error(reason);
    isActive_ = false;
    // The first reason is kept if one output meets several failures.
    if (!out.closeReason) out.closeReason = reason;
}

void Link::OnTick(Clock::time_point now, LinkOutput& out) {
    if (out.closeReason) return;
    if (expired(testFrameMark_, now, cfg_.SendUnAckTimeout1) || expired(startDtSince_, now, cfg_.SendUnAckTimeout1) ||
        expired(stopDtSince_, now, cfg_.SendUnAckTimeout1)) {
        return close("test frame alive confirm timeout t₁", out);
    }
    // Entries are appended in sending order and removed from the front, so the front one is the
    // oldest unacknowledged frame.
    if (ackNoSend_ != seqNoSend_ && !pending_.empty() && now - pending_.front().sendTime >= cfg_.SendUnAckTimeout1) {
        return close("fatal transmission timeout t₁", out);
    }
    // After 100 ms without traffic the acknowledgement goes out early; t2 bounds the delay when
    // steady traffic keeps moving idleMark_.
    if (ackNoRcv_ != seqNoRcv_ &&
        (expired(unAckRcvMark_, now, cfg_.RecvUnAckTimeout2) || now - idleMark_ >= kQuietAck)) {
        sendS(out);
    }
    if (now - idleMark_ >= cfg_.IdleTimeout3) {
        sendU(uTestFrActive, out);
        // An outstanding test frame keeps its mark, so that t1 runs from the first
        // unanswered one even when t3 is shorter than t1.
        if (!testFrameMark_) testFrameMark_ = now;
        // Restarting the idle period spaces test frames t3 apart; otherwise each further tick
        // would send one.
        idleMark_ = now;
    }
}

void Link::OnFrame(std::span<const std::uint8_t> frame, Clock::time_point now, LinkOutput& out) {
    if (out.closeReason) return;
    idleMark_ = now;
    auto [apci, rest] = parse(frame);
    if (auto* s = std::get_if<sAPCI>(&apci)) {
        log_->Debug("RX sFrame %v", *s);
        if (!updateAckNoOut(s->rcvSN)) {
            close("fatal incoming acknowledge either earlier than previous or later than sendTime", out);
        }
        return;
    }
    if (auto* i = std::get_if<iAPCI>(&apci)) {
        log_->Debug("RX iFrame %v", *i);
        if (!isActive_) {
            log_->Warn("station not active");
            return;
        }
        // The unit must carry exactly the expected number, so a gap or a duplicate closes the
        // link.
        if (!updateAckNoOut(i->rcvSN) || i->sendSN != seqNoRcv_) {
            return close("fatal incoming acknowledge either earlier than previous or later than sendTime", out);
        }
        out.received.emplace_back(rest.begin(), rest.end());
        // Checked before the counter advances, so t2 runs from the oldest unacknowledged unit and
        // later ones don't postpone it.
        if (ackNoRcv_ == seqNoRcv_) unAckRcvMark_ = now;
        seqNoRcv_ = static_cast<std::uint16_t>((seqNoRcv_ + 1) % 32768);
        // With w = 8, the eighth unacknowledged unit triggers the S-frame.
        if (seqNoCount(seqNoRcv_, ackNoRcv_) >= cfg_.RecvUnAckLimitW) sendS(out);
        return;
    }
    const auto& u = std::get<uAPCI>(apci);
    log_->Debug("RX uFrame %v", u);
    switch (u.function) {
        case uStartDtConfirm:
            isActive_ = true;
            startDtSince_.reset();
            break;
        case uStopDtConfirm:
            isActive_ = false;
            stopDtSince_.reset();
            break;
        case uTestFrActive:
            sendU(uTestFrConfirm, out);
            break;
        case uTestFrConfirm:
            testFrameMark_.reset();
            break;
        default:
            log_->Error("illegal U-Frame functions[0x%02x] ignored", u.function);
            break;
    }
}

bool Link::updateAckNoOut(std::uint16_t ackNo) {
    if (ackNo == ackNoSend_) return true;
    // An acknowledgement may only move forward within the open range. With next 5 and acknowledged
    // 2, three are open: 4 leaves one and passes, 1 would leave four and fails, and 6 gives 32767
    // and fails.
    if (seqNoCount(seqNoSend_, ackNoSend_) < seqNoCount(seqNoSend_, ackNo)) return false;
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [&](const seqPending& p) { return (p.seq + 1) % 32768 == ackNo; });
    // ackNo names the next frame the peer expects, so 4 confirms everything up to number 3 and
    // erases the entries through it.
    if (it != pending_.end()) pending_.erase(pending_.begin(), it + 1);
    ackNoSend_ = ackNo;
    return true;
}

}  // namespace ranvex::internal::iecp5::cs104
