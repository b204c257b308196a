#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "protocol/base/entities.h"

namespace ranvex::protocol::dianzong {

// The request that serves a group of points: the texts exactly as stored.
struct ReadGroupKey {
    std::string Version;    // point Ver
    std::string Cid1;       // point Cid1
    std::string Cid2;       // point Function
    std::string CommdInfo;  // point CommdInfo

    auto operator<=>(const ReadGroupKey&) const = default;
};

// Points answered by one request, in the device's point order. Each shares ownership
// of the point list it was made from, so it stays valid after a refresh.
using ReadGroupMap = std::map<ReadGroupKey, std::vector<std::shared_ptr<const base::Point>>>;

// Whether a point is a control (write) point: ObjectType "1". Such points are written
// through the write path only; polling them would send their command on every cycle.
inline bool IsWritePoint(const base::Point& p) { return p.ObjectType == "1"; }

// The read groups of a device's points; write points join none.
ReadGroupMap BuildReadGroups(const std::shared_ptr<const std::vector<base::Point>>& points);

}  // namespace ranvex::protocol::dianzong
