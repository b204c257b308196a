/*
 * Turns a monitored value into text by visiting the variant with one overload per alternative; the
 * double point state is cut to its low two bits, so 6 gives "2".
 */
#include "protocol/iec104/value_text.h"

#include <cstdint>

#include "platform/text/number.h"

namespace ranvex::protocol::iec104 {

std::string ValueText(const Value& v) {
    struct visitor {
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(DoublePointState d) const { return std::to_string(d.State & 0x03); }
        std::string operator()(std::int16_t n) const { return std::to_string(n); }
        std::string operator()(float f) const { return platform::text::ShortestText(f); }
    };
    return std::visit(visitor{}, v);
}

}  // namespace ranvex::protocol::iec104
