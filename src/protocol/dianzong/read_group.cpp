/*
 * Collects the points that one request can serve under a shared key, keeping their list order
 * within each group.
 */
#include "protocol/dianzong/read_group.h"

namespace ranvex::protocol::dianzong {

ReadGroupMap BuildReadGroups(const std::shared_ptr<const std::vector<base::Point>>& points) {
    ReadGroupMap groups;
    if (!points) return groups;
    for (const base::Point& p : *points) {
        if (IsWritePoint(p)) continue;
        // The aliasing constructor points at one row but shares ownership of the whole list, so no
        // point is copied.
        groups[ReadGroupKey{p.Ver, p.Cid1, p.Function, p.CommdInfo}].emplace_back(points, &p);
    }
    return groups;
}

}  // namespace ranvex::protocol::dianzong
