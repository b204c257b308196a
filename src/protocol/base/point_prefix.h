#pragma once

#include <string>
#include <string_view>

namespace ranvex::protocol::base {

// "设备(code=<device>)下点位(code=<point>)", the head of a point's log line or refusal.
inline std::string PointPrefix(std::string_view device, std::string_view point) {
    std::string out;
    out.reserve(device.size() + point.size() + 40);
    out += "设备(code=";
    out += device;
    out += ")下点位(code=";
    out += point;
    out += ')';
    return out;
}

}  // namespace ranvex::protocol::base
