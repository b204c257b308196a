/*
 * Checks how BuildReadGroups packs point spans into as few reads as the limit allows, and which
 * limit ReadLimit gives for a function code. Expected and actual groups are both turned into text
 * by the show overloads and compared as strings, so a mismatch prints both groupings in full.
 * Group order and member order are therefore part of what is tested.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/modbus/read_group.h"

namespace ranvex::protocol::modbus {
namespace {

struct Want {
    int64_t start, length;
    bool separate;
    // Indexes into the points as they were passed in, listed in the order the group takes them.
    std::vector<std::size_t> members;
};

// One group covering 0 and 1 with points 0 and 1 prints as "(0,2: 0 1)"; a separately read group
// has ",sep" before the colon.
std::string show(const std::vector<SpanGroup>& gs) {
    std::string s;
    for (const auto& g : gs) {
        s += "(" + std::to_string(g.Start) + "," + std::to_string(g.Length) + (g.ReadSeparately ? ",sep" : "") + ":";
        for (auto m : g.Members) s += " " + std::to_string(m);
        s += ")";
    }
    return s;
}

// Goes through SpanGroup so that one formatter serves both sides. The initialiser follows
// SpanGroup's field order, which differs from that of Want.
std::string show(const std::vector<Want>& ws) {
    std::vector<SpanGroup> gs;
    for (const auto& w : ws) gs.push_back({w.members, w.separate, w.start, w.length});
    return show(gs);
}

TEST(ReadGroups, Table) {
    std::vector<GroupSpan> registers126;
    // Registers 0 to 124 fill a group of exactly 125, so the point at 125 has to open a second
    // one.
    std::vector<Want> want126{{0, 125, false, {}}, {125, 1, false, {125}}};
    for (int i = 0; i < 126; ++i) {
        registers126.push_back({i, 1, false});
        if (i < 125) want126[0].members.push_back(static_cast<std::size_t>(i));
    }
    struct Case {
        std::string name;
        std::vector<GroupSpan> points;
        // The longest span that joining points may produce; a single point longer than this still
        // gets its own group.
        int64_t limit;
        std::vector<Want> want;
    };
    // Spans run from the lowest start to the furthest end. Coils 0 and 1999 cover 2000 and fit,
    // while 0 and 2000 would cover 2001 and split. A point lying inside an oversized group adds no
    // length and joins it. A separate point also ends the group before it, so its neighbours are
    // not joined across it.
    const Case cases[] = {
        {"longer first", {{0, 2}, {0, 1}}, 125, {{0, 2, false, {0, 1}}}},
        {"shorter first", {{0, 1}, {0, 2}}, 125, {{0, 2, false, {0, 1}}}},
        {"inside the first", {{0, 2}, {1, 1}}, 125, {{0, 2, false, {0, 1}}}},
        {"126 registers", registers126, 125, want126},
        {"coils 0 and 2000", {{2000, 1}, {0, 1}}, 2000, {{0, 1, false, {1}}, {2000, 1, false, {0}}}},
        {"coils 0 and 1999", {{0, 1}, {1999, 1}}, 2000, {{0, 2000, false, {0, 1}}}},
        {"separate in the middle",
         {{0, 1}, {1, 1, true}, {2, 1}},
         125,
         {{0, 1, false, {0}}, {1, 1, true, {1}}, {2, 1, false, {2}}}},
        {"separate first", {{0, 1, true}, {1, 1}}, 125, {{0, 1, true, {0}}, {1, 1, false, {1}}}},
        {"gap beyond the limit", {{0, 1}, {200, 1}}, 125, {{0, 1, false, {0}}, {200, 1, false, {1}}}},
        {"stable among equal starts", {{10, 1}, {0, 1}, {10, 1}}, 125, {{0, 11, false, {1, 0, 2}}}},
        {"length 0 alone reads one", {{5, 0}}, 125, {{5, 1, false, {0}}}},
        {"length 0 after another", {{0, 1}, {1, 0}}, 125, {{0, 2, false, {0, 1}}}},
        {"lone point over the limit", {{0, 130}}, 125, {{0, 130, false, {0}}}},
        {"point inside an oversized one", {{0, 130}, {1, 1}}, 125, {{0, 130, false, {0, 1}}}},
        {"point after an oversized one", {{0, 130}, {130, 1}}, 125, {{0, 130, false, {0}}, {130, 1, false, {1}}}},
        // Workbook cells may hold any 64-bit Start and Length.
        {"spans past the 64-bit range",
         {{INT64_MIN, 1}, {INT64_MAX, 1}, {INT64_MAX - 1, INT64_MAX}},
         125,
         {{INT64_MIN, 1, false, {0}}, {INT64_MAX - 1, INT64_MAX, false, {2, 1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(show(BuildReadGroups(c.points, c.limit)), show(c.want));
    }
}

// Codes are matched as written: "3" gives 0 although "03" gives 125, and 0 is also the result for
// a code with no read limit.
TEST(ReadGroups, Limits) {
    EXPECT_EQ(ReadLimit("01"), 2000);
    EXPECT_EQ(ReadLimit("02"), 2000);
    EXPECT_EQ(ReadLimit("03"), 125);
    EXPECT_EQ(ReadLimit("04"), 125);
    EXPECT_EQ(ReadLimit("3"), 0);
    EXPECT_EQ(ReadLimit("05"), 0);
}

}  // namespace
}  // namespace ranvex::protocol::modbus
