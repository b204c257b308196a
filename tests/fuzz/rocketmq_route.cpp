// A topic route answer of a name server (JSON with bare integer keys).
#include <cstdint>
#include <string_view>

#include "platform/rocketmq/route.h"

namespace rmq = ranvex::platform::rocketmq;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)rmq::QuoteIntegerKeys(text);
    auto route = rmq::ParseTopicRouteData(text);
    if (!route) return 0;
    (void)rmq::BuildPublishInfo("topic", *route);
    (void)rmq::BuildPublishInfo("topic", *route, 4);
    return 0;
}
