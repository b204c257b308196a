#pragma once

#include <memory>
#include <string>
#include <vector>

#include "protocol/iec104/iec104_instance.h"

namespace ranvex::bench {

// One IEC 104 instance "PI" on 127.0.0.1:port with one device "D" (common address 1, change
// pushes) of `objects` points p1..pN at object addresses 1..N.
inline std::shared_ptr<protocol::iec104::Iec104Instance> FloodInstance(int objects, const std::string& port) {
    namespace iec = protocol::iec104;
    std::vector<models::config::Point> points;
    for (int i = 1; i <= objects; ++i) {
        models::config::Point p;
        p.Code = "p" + std::to_string(i);
        p.Start = i;
        points.push_back(p);
    }
    models::config::Device row;
    row.Code = "D";
    row.SlaveId = "1";
    row.State = 1;
    row.PushType = 2;
    auto device = std::make_shared<iec::IEC104Device>("PI", row, 0, points);
    auto in = std::make_shared<iec::Iec104Instance>(iec::Iec104Instance::DeviceList{device});
    in->Code = "PI";
    in->Ip = "127.0.0.1";
    in->Port = port;
    return in;
}

}  // namespace ranvex::bench
