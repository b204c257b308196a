// The IEC 104 link from the outstation's side: a byte stream cut into frames by
// the receive loop's reader and fed, between clock ticks, to the link procedures.
//
// Input: byte 0 sets k and w, then chunks: a length byte (its top bit: a tick of
// that many times 100 ms instead of octets) and the octets of the stream.
//
// Checks: every frame the link writes is well formed; the unacknowledged count
// never exceeds k; sequence numbers stay below 32768; a closed link stays quiet.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/iecp5/cs104/apci.h"
#include "internal/iecp5/cs104/link.h"

namespace cs = ranvex::internal::iecp5::cs104;

namespace {

void checkFrames(const cs::LinkOutput& out) {
    for (const auto& f : out.frames) {
        if (f.size() < 6 || f.size() > 255 || f[0] != 0x68 || f[1] != f.size() - 2) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    cs::Config cfg = cs::DefaultConfig();
    cfg.SendUnAckLimitK = static_cast<std::uint16_t>(1 + (data[0] & 0x0F));
    cfg.RecvUnAckLimitW = static_cast<std::uint16_t>(1 + (data[0] >> 4));
    auto now = cs::Clock::time_point{} + std::chrono::hours(1000);
    cs::Link link(cfg, now);
    cs::frameReader reader;
    bool closed = false;
    const std::uint8_t unit[] = {100, 1, 6, 0, 1, 0, 0, 0, 0, 20};

    {
        cs::LinkOutput out;
        link.SendStartDt(now, out);
    }
    std::size_t i = 1;
    while (i < size) {
        const std::uint8_t head = data[i++];
        cs::LinkOutput out;
        if (head & 0x80) {
            now += std::chrono::milliseconds(100) * (head & 0x7F);
            link.OnTick(now, out);
            // Offer a data unit whenever the window allows, as the engine does.
            if (!out.closeReason && link.CanSend()) link.SendIFrame(unit, now, out);
        } else {
            std::size_t n = std::min<std::size_t>(head, size - i);
            std::span<const std::uint8_t> chunk(data + i, n);
            i += n;
            while (!chunk.empty() && !out.closeReason) {
                auto space = reader.Space();
                const std::size_t take = std::min(space.size(), chunk.size());
                std::copy_n(chunk.begin(), take, space.begin());
                chunk = chunk.subspan(take);
                if (!reader.Commit(take)) continue;
                const auto frame = reader.Frame();
                if (frame.size() < 6 || frame[0] != 0x68) std::abort();
                link.OnFrame(frame, now, out);
                reader.Next();
            }
        }
        checkFrames(out);
        if (closed && !out.frames.empty()) std::abort();
        if (out.closeReason) closed = true;
        if (closed) break;
        if (cs::seqNoCount(link.seqNoSend(), link.ackNoSend()) > cfg.SendUnAckLimitK) std::abort();
        if (link.seqNoSend() > 32767 || link.seqNoRcv() > 32767) std::abort();
        if (link.pendingCount() != cs::seqNoCount(link.seqNoSend(), link.ackNoSend())) std::abort();
    }
    return 0;
}
