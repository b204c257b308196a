#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "models/config/point.h"
#include "platform/snmp/oid.h"
#include "platform/snmp/value.h"

namespace ranvex::protocol::snmp {

inline constexpr std::size_t kMaxOidsPerRequest = 60;

// One GET or GETNEXT request: the i-th identifier belongs to the i-th point.
struct ReadGroup {
    std::vector<std::string> Oids;                         // dotted, with the leading "."
    std::vector<std::optional<platform::snmp::Oid>> Names;  // as sent; none when the text is not an identifier
    // Oids[i] is the dotted text of Names[i] itself (no leading zeros): only then can a name in
    // an answer, whose text is always that form, equal it, and names compare as numbers.
    std::vector<bool> Canonical;
    std::vector<models::config::Point> Points;
};

// PDU type text (the points' ObjectType, exact) to its groups in point order.
using ReadGroupsMap = std::map<std::string, std::vector<ReadGroup>>;

// The identifier text of a point: Cid1 with a "." in front when it lacks one.
std::string DottedCid(const std::string& cid1);

// Groups of at most 60 identifiers per ObjectType, in the points' order.
ReadGroupsMap BuildReadGroups(const std::vector<models::config::Point>& points);

// The value text of each point of a group from its answer: a GET binding by its
// name (a later one of the same name wins), a GETNEXT binding by its position.
// None where the answer holds nothing for the point.
std::vector<std::optional<std::string>> GroupValues(bool byName, const ReadGroup& group,
                                                    const std::vector<platform::snmp::VarBind>& answer);

}  // namespace ranvex::protocol::snmp
