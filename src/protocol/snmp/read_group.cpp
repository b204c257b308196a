#include "protocol/snmp/read_group.h"

#include <unordered_map>

namespace ranvex::protocol::snmp {

std::string DottedCid(const std::string& cid1) {
    if (!cid1.empty() && cid1.front() == '.') return cid1;
    return "." + cid1;
}

ReadGroupsMap BuildReadGroups(const std::vector<models::config::Point>& points) {
    ReadGroupsMap groups;
    for (const auto& p : points) {
        auto& list = groups[p.ObjectType];
        if (list.empty() || list.back().Oids.size() >= kMaxOidsPerRequest) list.emplace_back();
        auto& g = list.back();
        models::config::Point point = p;
        point.Cid1 = DottedCid(p.Cid1);
        g.Oids.push_back(point.Cid1);
        auto parsed = platform::snmp::ParseOid(point.Cid1);
        g.Names.push_back(parsed ? std::optional(std::move(*parsed)) : std::nullopt);
        g.Points.push_back(std::move(point));
    }
    return groups;
}

std::vector<std::optional<std::string>> GroupValues(bool byName, const ReadGroup& group,
                                                    const std::vector<platform::snmp::VarBind>& answer) {
    std::vector<std::optional<std::string>> out(group.Points.size());
    if (!byName) {
        for (std::size_t i = 0; i < out.size() && i < answer.size(); ++i) out[i] = platform::snmp::ValueText(answer[i].value);
        return out;
    }
    std::unordered_map<std::string, std::string> byOid;
    for (const auto& b : answer) byOid[platform::snmp::FormatOid(b.name)] = platform::snmp::ValueText(b.value);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto it = byOid.find(group.Oids[i]);
        if (it != byOid.end()) out[i] = it->second;
    }
    return out;
}

}  // namespace ranvex::protocol::snmp
