/*
 * Drives the CS104 link without sockets or real time: frames and timestamps go in, and frames to
 * transmit, received units and an optional close reason come back in a LinkOutput. The link tests
 * share a fixture whose helpers each return the output of a single event, so an assertion sees
 * nothing left over from earlier steps. Sending units requires a completed STARTDT exchange, which
 * one helper performs, and timers expire only when a test ticks the link at a chosen offset. The
 * remaining tests cover the frame encoding used by the link and the options that validate its
 * settings and server address.
 */
#include <gtest/gtest.h>

#include "internal/iecp5/cs104/apci.h"
#include "internal/iecp5/cs104/config.h"
#include "internal/iecp5/cs104/link.h"

namespace {

using namespace ranvex::internal::iecp5::cs104;
using namespace std::chrono_literals;

// Payload for the I-frames in the link tests; the receive test expects it back byte for byte.
const Bytes kUnit{13, 1, 3, 0, 1, 0, 1, 0, 0, 0, 0, 0x80, 0x3F, 0};

// A link on a fake clock: every step says what time it is.
struct Fixture {
    explicit Fixture(Config cfg = DefaultConfig()) : cfg(cfg), link(cfg, t0) {}

    LinkOutput tick(std::chrono::milliseconds at) {
        LinkOutput out;
        link.OnTick(t0 + at, out);
        return out;
    }
    LinkOutput frame(const Bytes& f, std::chrono::milliseconds at = 0ms) {
        LinkOutput out;
        link.OnFrame(f, t0 + at, out);
        return out;
    }
    LinkOutput send(std::chrono::milliseconds at = 0ms) {
        LinkOutput out;
        link.SendIFrame(kUnit, t0 + at, out);
        return out;
    }
    LinkOutput iFrame(std::uint16_t ns, std::uint16_t nr, std::chrono::milliseconds at = 0ms) {
        return frame(*newIFrame(ns, nr, kUnit), at);
    }
    // Runs the STARTDT exchange entirely at t0, so later offsets count from the moment of
    // activation. An ASSERT failing in here leaves only this helper; the calling test records the
    // failure and goes on.
    void activate() {
        LinkOutput out;
        link.SendStartDt(t0, out);
        ASSERT_EQ(out.frames, std::vector<Bytes>{newUFrame(uStartDtActive)});
        frame(newUFrame(uStartDtConfirm));
        ASSERT_TRUE(link.IsActive());
    }

    Config cfg;
    // Must stay declared before link: members are initialised in declaration order, and the link's
    // constructor takes t0 as its starting time.
    Clock::time_point t0 = Clock::time_point{} + 1000h;
    Link link;
};

// With the default k of 12, twelve unacknowledged frames close the window.
TEST(Link, KWindowHoldsTheThirteenthFrame) {
    Fixture f;
    EXPECT_FALSE(f.link.CanSend()) << "no I-frame before STARTDT is confirmed";
    f.activate();
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(f.link.CanSend()) << i;
        auto out = f.send();
        ASSERT_EQ(out.frames.size(), 1u);
        EXPECT_EQ(out.frames[0], *newIFrame(static_cast<std::uint16_t>(i), 0, kUnit));
    }
    EXPECT_FALSE(f.link.CanSend());
    // The number in an S-frame is the next one the peer expects, so 5 acknowledges frames 0 to 4
    // and leaves 12 - 5 = 7 pending, which reopens the window.
    EXPECT_FALSE(f.frame(newSFrame(5)).closeReason);
    EXPECT_EQ(f.link.pendingCount(), 7u);
    EXPECT_TRUE(f.link.CanSend());
}

TEST(Link, WindowWAndQuietAcknowledgement) {
    Fixture f;
    f.activate();
    // Seven frames stay below the default w of 8, and all arrive at the same moment, so neither
    // the count nor the quiet period can trigger an acknowledgement yet.
    for (std::uint16_t i = 0; i < 7; ++i) EXPECT_TRUE(f.iFrame(i, 0, 10ms).frames.empty());
    auto out = f.iFrame(7, 0, 10ms);
    ASSERT_EQ(out.received.size(), 1u);
    EXPECT_EQ(out.received[0], kUnit);
    EXPECT_EQ(out.frames, std::vector<Bytes>{newSFrame(8)}) << "the eighth frame is acknowledged at once";

    // One more: acknowledged after 100 ms without traffic, not before.
    EXPECT_TRUE(f.iFrame(8, 0, 1000ms).frames.empty());
    EXPECT_TRUE(f.tick(1099ms).frames.empty());
    EXPECT_EQ(f.tick(1100ms).frames, std::vector<Bytes>{newSFrame(9)});
    // Acknowledging frame 8 cleared the debt, so further silence must not repeat the S-frame.
    EXPECT_TRUE(f.tick(1200ms).frames.empty());
}

// Isolates t2 from the two other triggers: w is 100 while the loop delivers at most 25 frames, and
// a frame every 50 ms keeps the 100 ms quiet period from elapsing.
TEST(Link, T2AcknowledgesUnderSteadyTraffic) {
    Config cfg = DefaultConfig();
    cfg.RecvUnAckLimitW = 100;
    cfg.RecvUnAckTimeout2 = 1s;
    Fixture f(cfg);
    f.activate();
    std::uint16_t ns = 0;
    std::vector<Bytes> acks;
    for (auto at = 0ms; at <= 1200ms; at += 50ms) {
        f.iFrame(ns++, 0, at);
        // Only the output of the tick is collected, so the acknowledgement has to come from the
        // timer. Ticks fall at 10, 60, ... 960, 1010 ms; the one at 1010 ms is the first that
        // satisfies the 1000 ms bound below, after 21 frames.
        auto out = f.tick(at + 10ms);
        acks.insert(acks.end(), out.frames.begin(), out.frames.end());
        if (!acks.empty()) {
            EXPECT_GE(at + 10ms, 1000ms);
            break;
        }
    }
    ASSERT_EQ(acks.size(), 1u);
    // ns was already advanced past the last frame received, so it equals the next expected number
    // that an S-frame carries.
    EXPECT_EQ(acks[0], newSFrame(ns));
}

// Each block builds its own fixture, so timers and marks do not carry over. The expiries are
// probed on both sides of the default limits, t1 of 15 s and t3 of 20 s.
TEST(Link, T1Expiries) {
    {
        SCOPED_TRACE("STARTDT unconfirmed");
        Fixture f;
        LinkOutput out;
        f.link.SendStartDt(f.t0, out);
        EXPECT_FALSE(f.tick(14900ms).closeReason);
        EXPECT_EQ(f.tick(15000ms).closeReason, "test frame alive confirm timeout t₁");
    }
    {
        SCOPED_TRACE("TESTFR at t3, confirmed, then unanswered");
        Fixture f;
        auto out = f.tick(19900ms);
        EXPECT_TRUE(out.frames.empty());
        out = f.tick(20000ms);
        EXPECT_EQ(out.frames, std::vector<Bytes>{newUFrame(uTestFrActive)});
        f.frame(newUFrame(uTestFrConfirm), 20050ms);
        // Had the confirmation not stopped t1, it would have expired at 20000 + 15000 = 35000 ms,
        // before this tick.
        EXPECT_FALSE(f.tick(36000ms).closeReason);
        // The idle period restarts with the confirmation received at 20050 ms, so the next test
        // frame is due at 20050 + 20000 = 40050 ms, and t1 then runs out 15 s later at 55050 ms.
        EXPECT_EQ(f.tick(40050ms).frames, std::vector<Bytes>{newUFrame(uTestFrActive)});
        EXPECT_FALSE(f.tick(55000ms).closeReason);
        EXPECT_EQ(f.tick(55050ms).closeReason, "test frame alive confirm timeout t₁");
    }
    {
        SCOPED_TRACE("t3 shorter than t1: repeated test frames keep the first mark");
        Config cfg = DefaultConfig();
        cfg.IdleTimeout3 = 1s;
        Fixture f(cfg);
        bool closed = false;
        // With t3 at 1 s a test frame falls due many times within one t1. If each one renewed the
        // mark, t1 would never expire; counted from the first at 1000 ms, it expires at 16000 ms,
        // the last tick of this loop.
        for (auto at = 100ms; at <= 16000ms && !closed; at += 100ms) closed = f.tick(at).closeReason.has_value();
        EXPECT_TRUE(closed);
    }
    {
        SCOPED_TRACE("oldest I-frame unacknowledged");
        Fixture f;
        f.activate();
        f.send(0ms);
        f.send(5000ms);
        // Acknowledges only the first frame, which moves the deadline from 15000 ms to that of the
        // second frame, 5000 + 15000 = 20000 ms.
        f.frame(newSFrame(1), 6000ms);
        EXPECT_FALSE(f.tick(19900ms).closeReason);
        EXPECT_EQ(f.tick(20000ms).closeReason, "fatal transmission timeout t₁");
    }
}

// An acknowledgement is valid from the last one accepted up to the next send number, both
// included. Violations close the link with one shared text, which also covers a gap in the peer's
// send numbers.
TEST(Link, AcknowledgementsAndSequenceChecks) {
    const char* fatal = "fatal incoming acknowledge either earlier than previous or later than sendTime";
    {
        Fixture f;
        f.activate();
        f.send();
        f.send();
        EXPECT_FALSE(f.frame(newSFrame(1)).closeReason);
        EXPECT_FALSE(f.frame(newSFrame(1)).closeReason) << "a repeated acknowledgement is accepted";
        EXPECT_EQ(f.link.pendingCount(), 1u);
        EXPECT_EQ(f.frame(newSFrame(0)).closeReason, fatal) << "earlier than the previous one";
    }
    {
        Fixture f;
        f.activate();
        f.send();
        // One frame was sent, so 0 and 1 are the acceptable numbers here.
        EXPECT_EQ(f.frame(newSFrame(2)).closeReason, fatal) << "a frame not sent yet";
    }
    {
        Fixture f;
        f.activate();
        EXPECT_EQ(f.iFrame(1, 0).closeReason, fatal) << "a skipped send number";
    }
    {
        Fixture f;
        f.activate();
        f.send();
        // The send number 0 is the expected one, so the refusal can only come from the receive
        // number 3.
        EXPECT_EQ(f.iFrame(0, 3).closeReason, fatal) << "an I-frame acknowledging the future";
    }
    {
        Fixture f;
        // The unit is dropped and the receive counter stays put, so the peer's numbering still
        // starts at 0 after activation.
        auto out = f.iFrame(0, 0);
        EXPECT_TRUE(out.received.empty()) << "before STARTDT con";
        EXPECT_EQ(f.link.seqNoRcv(), 0);
    }
}

// Sequence numbers have 15 bits, so both directions count modulo 32768.
TEST(Link, SequenceNumbersWrap) {
    Fixture f;
    f.activate();
    for (int i = 0; i < 32767; ++i) {
        f.send();
        // Acknowledging everything whenever twelve frames are pending keeps the k window open for
        // the whole run.
        if (f.link.pendingCount() == 12) f.frame(newSFrame(f.link.seqNoSend()));
    }
    // 32767 is 12 * 2730 + 7, so seven frames are still pending after the loop and need this
    // acknowledgement.
    f.frame(newSFrame(f.link.seqNoSend()));
    ASSERT_EQ(f.link.seqNoSend(), 32767);
    auto out = f.send();
    // The number occupies the upper 15 bits of a little-endian field: 32767 << 1 is 0xFFFE, sent
    // as 0xFE, 0xFF.
    EXPECT_EQ(out.frames[0][2], 0xFE);
    EXPECT_EQ(out.frames[0][3], 0xFF);
    EXPECT_EQ(f.link.seqNoSend(), 0);
    // After the wrap, 0 is the number following 32767 and so acknowledges that frame, although it
    // is numerically smaller than the previous acknowledgement.
    EXPECT_FALSE(f.frame(newSFrame(0)).closeReason);
    EXPECT_EQ(f.link.pendingCount(), 0u);
    EXPECT_EQ(f.link.ackNoSend(), 0);

    // Receive side: 32767 is followed by 0.
    Fixture r;
    r.activate();
    for (int i = 0; i < 32768; ++i) {
        ASSERT_FALSE(r.iFrame(static_cast<std::uint16_t>(i), 0).closeReason) << i;
    }
    EXPECT_EQ(r.link.seqNoRcv(), 0);
    EXPECT_FALSE(r.iFrame(0, 0).closeReason);
}

TEST(Link, UFramesFromThePeer) {
    Fixture f;
    // Test frames are answered even before STARTDT is confirmed.
    EXPECT_EQ(f.frame(newUFrame(uTestFrActive)).frames, std::vector<Bytes>{newUFrame(uTestFrConfirm)});
    // The link starts transfer itself; a STARTDT request from the peer is neither answered nor
    // treated as an error, and it does not activate the link.
    auto out = f.frame(newUFrame(uStartDtActive));
    EXPECT_TRUE(out.frames.empty());
    EXPECT_FALSE(out.closeReason);
    EXPECT_FALSE(f.link.IsActive());
    f.activate();
    LinkOutput stop;
    f.link.SendStopDt(f.t0, stop);
    f.frame(newUFrame(uStopDtConfirm));
    EXPECT_FALSE(f.link.IsActive());
    // STOPDT was sent at t0, so a t1 still running would have expired at 15000 ms.
    EXPECT_FALSE(f.tick(20000ms).closeReason) << "a confirmed STOPDT no longer runs t1";
}

TEST(Frames, BuildAndParse) {
    const Bytes ten(10, 0xAB);
    // The length byte counts the four control bytes and the unit: 4 + 10 = 0x0E. The numbers 1 and
    // 2 appear shifted left by one, as 0x02 and 0x04.
    Bytes want{0x68, 0x0E, 0x02, 0x00, 0x04, 0x00};
    want.insert(want.end(), ten.begin(), ten.end());
    EXPECT_EQ(*newIFrame(1, 2, ten), want);
    EXPECT_EQ(newIFrame(32767, 0, ten)->at(2), 0xFE);
    EXPECT_EQ(newIFrame(32767, 0, ten)->at(3), 0xFF);
    // The largest unit: 249 + 4 control bytes gives the length 253, and the start and length bytes
    // bring the frame to 255.
    auto full = newIFrame(0, 0, Bytes(249, 0));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 255u);
    EXPECT_EQ(full->at(1), 253);
    auto over = newIFrame(0, 0, Bytes(250, 0));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "ASDU filed large than max 249");

    struct Case {
        Bytes in;
        std::string text;
    };
    const Case cases[] = {
        {{0x68, 0x04, 0x01, 0x00, 0x0A, 0x00}, "S[recvNO: 5]"},
        {{0x68, 0x04, 0x0B, 0x00, 0x00, 0x00}, "U[function: StartDtConfirm]"},
        {{0x68, 0x04, 0x0F, 0x00, 0x00, 0x00}, "U[function: Unknown]"},
        {{0x68, 0x04, 0xFE, 0xFF, 0x02, 0x00}, "I[sendNO: 32767, recvNO: 1]"},
    };
    // The low bits of the first control byte select the format: 0 in the lowest bit is an I-frame,
    // 01 an S-frame and 11 a U-frame. Numbers are read back by shifting right, so 0x0A gives 5.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto [apci, rest] = parse(c.in);
        EXPECT_EQ(String(apci), c.text);
        EXPECT_TRUE(rest.empty());
    }
    auto [apci, rest] = parse(want);
    EXPECT_EQ(rest.size(), 10u);
}

TEST(Options, ValidDefaultsAndFallback) {
    ClientOption o;
    // Only t1 is set, to its default; the fields left untouched must be filled with their defaults
    // instead of failing the range checks.
    Config c{};
    c.SendUnAckTimeout1 = 15s;
    o.SetConfig(c);
    const Config d = DefaultConfig();
    auto same = [](const Config& a, const Config& b) {
        return a.ConnectTimeout0 == b.ConnectTimeout0 && a.SendUnAckLimitK == b.SendUnAckLimitK &&
               a.SendUnAckTimeout1 == b.SendUnAckTimeout1 && a.RecvUnAckLimitW == b.RecvUnAckLimitW &&
               a.RecvUnAckTimeout2 == b.RecvUnAckTimeout2 && a.IdleTimeout3 == b.IdleTimeout3;
    };
    EXPECT_TRUE(same(o.config(), d));

    struct Case {
        const char* name;
        Config cfg;
        const char* want;
    };
    Config ns15{}, big{}, k{}, t3{};
    ns15.SendUnAckTimeout1 = std::chrono::nanoseconds(15);
    // A valid k that differs from the default of 12: it shows that one bad field discards the good
    // ones too.
    ns15.SendUnAckLimitK = 3;
    big.SendUnAckTimeout1 = 300s;
    k.SendUnAckLimitK = 40000;
    t3.IdleTimeout3 = 49h;
    const Case cases[] = {
        {"t1 of 15 ns", ns15, "SendUnAckTimeout1 \"t₁\" not in [1, 255]s"},
        {"t1 of 300 s", big, "SendUnAckTimeout1 \"t₁\" not in [1, 255]s"},
        {"k of 40000", k, "SendUnAckLimitK \"k\" not in [1, 32767]"},
        {"t3 past 48 hours", t3, "IdleTimeout3 \"t₃\" not in [1 second, 48 hours]"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // Valid runs on a copy, so SetConfig below receives the case exactly as written.
        Config v = cs.cfg;
        auto r = v.Valid();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, cs.want);
        ClientOption opt;
        opt.SetConfig(cs.cfg);
        EXPECT_TRUE(same(opt.config(), d)) << "the whole default set";
    }

    // Zero and negative intervals are not taken over.
    o.SetReconnectInterval(0s).SetReconnectInterval(-1s);
    EXPECT_EQ(o.reconnectInterval(), 60s);
    ranvex::internal::iecp5::asdu::Params p = ranvex::internal::iecp5::asdu::WideParams;
    p.InfoObjAddrSize = 4;
    o.SetParams(p);
    EXPECT_EQ(o.params().InfoObjAddrSize, 3);
}

TEST(Options, RemoteServer) {
    struct Case {
        std::string in;
        std::string want;  // empty: refused
    };
    const Case cases[] = {
        {":2404", "tcp://127.0.0.1:2404"},
        {"10.0.0.5:2404", "tcp://10.0.0.5:2404"},
        {"tls://host.example:19998", "tls://host.example:19998"},
        {"tcp://10.0.0.5:24x4", ""},
        {"tcp://10.0 .0.5:2404", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        // A fresh option object per case, so an empty server after a refusal shows that the bad
        // address was not stored.
        ClientOption o;
        auto r = o.AddRemoteServer(c.in);
        if (c.want.empty()) {
            EXPECT_FALSE(r);
            EXPECT_FALSE(o.server());
        } else {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(o.server()->String(), c.want);
        }
    }
}

}  // namespace
