/*
 * Splits points into SNMP requests and maps each answer back to them. BuildReadGroups fills four
 * parallel lists per group, so one index means the same point in all of them. GroupValues relies
 * on that: it matches bindings by position, or by name through a hash table built for that one
 * answer.
 */
#include "protocol/snmp/read_group.h"

#include <cstdint>

namespace ranvex::protocol::snmp {

std::string DottedCid(const std::string& cid1) {
    if (!cid1.empty() && cid1.front() == '.') return cid1;
    return "." + cid1;
}

ReadGroupsMap BuildReadGroups(const std::vector<models::config::Point>& points) {
    ReadGroupsMap groups;
    for (const auto& p : points) {
        auto& list = groups[p.ObjectType];
        // Only the last group of a type is filled; the 61st identifier of a type opens its second
        // group.
        if (list.empty() || list.back().Oids.size() >= kMaxOidsPerRequest) list.emplace_back();
        auto& g = list.back();
        models::config::Point point = p;
        point.Cid1 = DottedCid(p.Cid1);
        g.Oids.push_back(point.Cid1);
        auto parsed = platform::snmp::ParseOid(point.Cid1);
        // Text such as ".1.3.06" parses but is written back as ".1.3.6", so it is not canonical.
        // This must run before the parsed name is moved out below.
        g.Canonical.push_back(parsed && platform::snmp::FormatOid(*parsed) == point.Cid1);
        g.Names.push_back(parsed ? std::optional(std::move(*parsed)) : std::nullopt);
        g.Points.push_back(std::move(point));
    }
    return groups;
}

namespace {

std::size_t oidHash(const platform::snmp::Oid& oid) {
    std::size_t h = 1469598103934665603ull;
    for (std::uint32_t sub : oid) h = (h ^ sub) * 1099511628211ull;
    return h;
}

}  // namespace

std::vector<std::optional<std::string>> GroupValues(bool byName, const ReadGroup& group,
                                                    const std::vector<platform::snmp::VarBind>& answer) {
    std::vector<std::optional<std::string>> out(group.Points.size());
    if (!byName) {
        // A short answer leaves the remaining points without a value, and surplus bindings are
        // ignored.
        for (std::size_t i = 0; i < out.size() && i < answer.size(); ++i) out[i] = platform::snmp::ValueText(answer[i].value);
        return out;
    }
    // The last binding of each name, in a table of the answer's own indexes (open addressing),
    // so that no name is written out as text.
    std::size_t size = 4;
    while (size < 2 * answer.size()) size *= 2;
    // The size is a power of two, so the mask replaces a modulo. At least half the slots stay free
    // (3 bindings get 8 slots), which guarantees that probing ends.
    const std::size_t mask = size - 1;
    std::vector<std::int32_t> slots(size, -1);
    const auto slotOf = [&](const platform::snmp::Oid& name) -> std::int32_t& {
        for (std::size_t at = oidHash(name) & mask;; at = (at + 1) & mask) {
            std::int32_t& s = slots[at];
            if (s < 0 || answer[static_cast<std::size_t>(s)].name == name) return s;
        }
    };
    // Going forward through the answer lets a later binding of the same name overwrite the earlier
    // index.
    for (std::size_t j = 0; j < answer.size(); ++j) slotOf(answer[j].name) = static_cast<std::int32_t>(j);
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::int32_t found = -1;
        // A name that parsed but is not canonical takes neither branch and stays without a value.
        if (group.Canonical[i]) {
            found = slotOf(*group.Names[i]);
        } else if (!group.Names[i]) {
            // A text that is no identifier can still be the text of an empty name (".").
            for (std::size_t j = 0; j < answer.size(); ++j)
                if (platform::snmp::FormatOid(answer[j].name) == group.Oids[i]) found = static_cast<std::int32_t>(j);
        }
        if (found < 0) continue;
        out[i] = platform::snmp::ValueText(answer[static_cast<std::size_t>(found)].value);
    }
    return out;
}

}  // namespace ranvex::protocol::snmp
