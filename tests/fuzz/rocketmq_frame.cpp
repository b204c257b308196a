// A remoting frame from a broker or name server, after its 4-byte total length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "platform/rocketmq/remoting_command.h"

namespace rmq = ranvex::platform::rocketmq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto cmd = rmq::DecodeFrame(std::span(reinterpret_cast<const char*>(data), size));
    if (!cmd) return 0;
    // What was decoded encodes to a frame that decodes to the same command. Texts are
    // left out: the JSON form replaces bytes that are not UTF-8.
    const std::string frame = rmq::EncodeFrame(*cmd);
    auto again = rmq::DecodeFrame(std::span(frame.data() + 4, frame.size() - 4));
    if (!again || again->code != cmd->code || again->opaque != cmd->opaque || again->flag != cmd->flag ||
        again->body != cmd->body) {
        std::fprintf(stderr, "re-encoded frame does not decode to the same command\n");
        std::abort();
    }
    return 0;
}
