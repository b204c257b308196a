/*
 * Plans which registers or coils one request covers. BuildReadGroups walks the points by ascending
 * Start and compares each one with the last group only, so the caller's list stays untouched and
 * the groups hold indexes into it. ReadLimit gives the span cap; with its 0 no point can share a
 * group.
 */
#include "protocol/modbus/read_group.h"

#include <algorithm>
#include <numeric>

namespace ranvex::protocol::modbus {

int64_t ReadLimit(std::string_view function) {
    if (function == "01" || function == "02") return kBitReadLimit;
    if (function == "03" || function == "04") return kRegisterReadLimit;
    return 0;
}

std::vector<SpanGroup> BuildReadGroups(const std::vector<GroupSpan>& points, int64_t limit) {
    std::vector<std::size_t> order(points.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return points[a].Start < points[b].Start; });

    std::vector<SpanGroup> groups;
    for (std::size_t idx : order) {
        const GroupSpan& p = points[idx];
        const int64_t length = EffectiveLength(p.Length);
        if (groups.empty() || p.ReadSeparately || groups.back().ReadSeparately) {
            groups.push_back(SpanGroup{{idx}, p.ReadSeparately, p.Start, length});
            continue;
        }
        SpanGroup& g = groups.back();
        // Wide enough for any configured Start and Length.
        const __int128 span = static_cast<__int128>(p.Start) + length - g.Start;
        // With limit 125 and a group starting at 0, a point at 124 of length 1 spans 125 and
        // joins; length 2 spans 126 and opens a new group.
        if (span > limit) {
            groups.push_back(SpanGroup{{idx}, false, p.Start, length});
            continue;
        }
        g.Members.push_back(idx);
        // A point inside the covered range must not shrink it: length 10 stays 10 when a span of 3
        // joins.
        g.Length = std::max(g.Length, static_cast<int64_t>(span));
    }
    return groups;
}

}  // namespace ranvex::protocol::modbus
