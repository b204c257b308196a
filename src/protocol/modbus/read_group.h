#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ranvex::protocol::modbus {

// The addressing of one readable point, as the grouping sees it.
struct GroupSpan {
    int64_t Start = 0;
    int64_t Length = 0;
    bool ReadSeparately = false;
};

// One read request over some points: indexes into the list given to BuildReadGroups,
// by ascending Start.
struct SpanGroup {
    std::vector<std::size_t> Members;
    bool ReadSeparately = false;
    int64_t Start = 0;
    int64_t Length = 0;
};

// Coils and discrete inputs per request, registers per request.
inline constexpr int64_t kBitReadLimit = 2000;
inline constexpr int64_t kRegisterReadLimit = 125;

// Largest span of one request of a read function code ("01".."04"); 0 for any other.
int64_t ReadLimit(std::string_view function);

// A point always covers at least one coil or register, so a Length of 0 (or less)
// still reads the point instead of asking for nothing.
inline int64_t EffectiveLength(int64_t length) { return length < 1 ? 1 : length; }

// Groups the points of one function code: sorted by Start (stable), a point with
// ReadSeparately, or after one, opens a group of its own; otherwise a point joins the
// last group while the group's span stays within limit.
std::vector<SpanGroup> BuildReadGroups(const std::vector<GroupSpan>& points, int64_t limit);

}  // namespace ranvex::protocol::modbus
