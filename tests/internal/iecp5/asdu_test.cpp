/*
 * Checks the encoding and decoding of IEC 60870-5 application units octet by octet. Units are
 * built from an identifier and appended elements and then marshalled, or unmarshalled from literal
 * octets and handed to the typed getters. Those getters consume the information objects from front
 * to back, so a unit is decoded once. Command builders are run through a link that records the
 * encoded octets instead of sending them. Most failures come back as results; reading past the end
 * or using a getter of the wrong type throws DecodeFailure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <vector>

#include "internal/iecp5/asdu/asdu.h"
#include "internal/iecp5/asdu/command.h"
#include "internal/iecp5/asdu/monitor.h"

namespace {

using namespace ranvex::internal::iecp5::asdu;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono;

// Copies the encoded octets out so they can be compared with a literal. On failure it records the
// message and returns an empty vector, which makes the caller's comparison fail too.
Bytes marshal(ASDU& a) {
    auto r = a.MarshalBinary();
    EXPECT_TRUE(r) << r.error().message;
    return r ? Bytes(r->begin(), r->end()) : Bytes{};
}

// Sets only the cause number; the test and negative flags keep their defaults. The originator
// defaults to 0, which the text form leaves out.
Identifier ident(TypeID t, std::uint8_t n, bool seq, std::uint8_t cause, std::uint16_t ca, std::uint8_t orig = 0) {
    Identifier id;
    id.Type = t;
    id.Variable = {n, seq};
    id.Coa.Cause = cause;
    id.OrigAddr = orig;
    id.CommonAddr = ca;
    return id;
}

// Builds a time point from UTC fields, whatever zone the machine is in, because timegm ignores the
// local zone. struct tm counts years from 1900 and months from 0, hence the two subtractions.
Time utc(int y, int mo, int d, int h, int mi, int s, int ms) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return Time(seconds(timegm(&tm))) + milliseconds(ms);
}

TEST(AsduEncode, IdentifierLayoutAndCommonAddressSizes) {
    ASDU a(WideParams, ident(M_ME_NC_1, 1, false, Spontaneous, 1));
    ASSERT_TRUE(a.AppendInfoObjAddr(258));
    a.AppendFloat32(1.0f).AppendBytes({0x00});
    // Type 13, one object, cause 3, originator 0, then common address 1 with its low octet first.
    // The object address 258 is 0x0102 and becomes 2, 1, 0. The float 1.0 is 0x3F800000, also low
    // octet first, and a quality octet ends the unit.
    EXPECT_EQ(marshal(a), (Bytes{13, 1, 3, 0, 1, 0, 2, 1, 0, 0x00, 0x00, 0x80, 0x3F, 0x00}));

    // With one address octet, the global address 0xFFFF is written as 0xFF. A station address of
    // 255 would look the same on the wire and is therefore refused, while 0xFFFE simply does not
    // fit.
    Params narrow1 = WideParams;
    narrow1.CommonAddrSize = 1;
    struct Case {
        const char* name;
        const Params* p;
        std::uint16_t ca;
        Bytes wantAddr;  // empty: refused
    };
    const Case cases[] = {
        {"1 octet global", &narrow1, 0xFFFF, {0xFF}},
        {"1 octet 254", &narrow1, 254, {254}},
        {"1 octet 255 refused", &narrow1, 255, {}},
        {"1 octet 0xFFFE refused", &narrow1, 0xFFFE, {}},
        {"2 octets little-endian", &WideParams, 0x1234, {0x34, 0x12}},
        {"2 octets global", &WideParams, 0xFFFF, {0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASDU u(*c.p, ident(C_IC_NA_1, 1, false, Activation, c.ca));
        ASSERT_TRUE(u.AppendInfoObjAddr(0));
        u.AppendBytes({20});
        auto r = u.MarshalBinary();
        if (c.wantAddr.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "asdu: system parameter out of range");
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        // Skips type, object count, cause and originator, which take four octets with the wide
        // parameters.
        Bytes got(r->begin() + 4, r->begin() + 4 + static_cast<long>(c.wantAddr.size()));
        EXPECT_EQ(got, c.wantAddr);
        ASDU back(*c.p);
        ASSERT_TRUE(back.UnmarshalBinary(*r));
        // Reading a single 0xFF back has to give the global address 0xFFFF, not 255.
        EXPECT_EQ(back.CommonAddr, c.ca);
    }
}

// The cases carry more than one fault, so they fix the order of the checks: cause 0, originator
// with a one-octet cause, size parameters, common address 0. The first case has the first, second
// and fourth of these faults at once and reports only the cause.
TEST(AsduEncode, ErrorPrecedence) {
    Params cause1 = WideParams;
    cause1.CauseSize = 1;
    Params bad = WideParams;
    bad.CauseSize = 3;
    struct Case {
        const char* name;
        const Params* p;
        Identifier id;
        const char* want;  // nullptr: encodes
    };
    const Case cases[] = {
        {"cause 0 first, even with other faults", &cause1, ident(M_SP_NA_1, 1, false, 0, 0, 5),
         "asdu: cause of transmission 0 is not used"},
        {"originator with cause size 1", &cause1, ident(M_SP_NA_1, 1, false, 3, 0, 5),
         "asdu: originator address not allowed with cause size 1 system parameter"},
        {"cause size out of range", &bad, ident(M_SP_NA_1, 1, false, 3, 0), "asdu: system parameter out of range"},
        {"common address 0", &WideParams, ident(M_SP_NA_1, 1, false, 3, 0), "asdu: common address 0 is not used"},
        {"cause size 1 without originator", &cause1, ident(M_SP_NA_1, 1, false, 3, 7), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASDU a(*c.p, c.id);
        ASSERT_TRUE(a.AppendInfoObjAddr(1));
        a.AppendBytes({1});
        auto r = a.MarshalBinary();
        if (!c.want) {
            ASSERT_TRUE(r) << r.error().message;
            // With a cause size of 1 there is no originator octet, so the common address 7, 0
            // follows the cause directly.
            EXPECT_EQ(Bytes(r->begin(), r->end()), (Bytes{1, 1, 3, 7, 0, 1, 0, 0, 1}));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
    }
}

TEST(AsduEncode, AppendPastTheBoundIsAnErrorNotAnOverflow) {
    ASDU a(WideParams, ident(M_ME_NC_1, 1, false, Spontaneous, 1));
    // The identifier takes six of the 249 octets: type, count, two for the cause and two for the
    // common address. This fill reaches the limit exactly.
    Bytes fill(249 - 6, 0xAB);
    a.AppendBytes(fill);
    EXPECT_EQ(marshal(a).size(), 249u);
    // Appends can be chained and report no error themselves. The overrun is remembered and comes
    // out of MarshalBinary.
    a.AppendBytes({1});
    a.AppendFloat32(2.0f);
    auto r = a.MarshalBinary();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "asdu: asdu filed length large than max 249");
}

TEST(AsduDecode, LengthsAndTypes) {
    struct Case {
        const char* name;
        Bytes in;
        const char* want;  // nullptr: decodes
        // Counts the octets left in the information object part, not the objects. Three single
        // points with separate addresses take 3 * (3 + 1) = 12; two read commands, being addresses
        // alone, take 6.
        std::size_t objects = 0;
    };
    const Case cases[] = {
        {"shorter than the identifier", {1, 1, 3, 0, 1}, "EOF"},
        {"number 0 without sequence", {1, 0, 3, 0, 1, 0}, "asdu: information object index not in [1, 127]"},
        {"number 0 with sequence needs one address", {1, 0x80, 3, 0, 1, 0, 1, 0}, "EOF"},
        {"number 0 with sequence, longer is cut", {1, 0x80, 3, 0, 1, 0, 1, 0, 0, 9}, nullptr, 3},
        {"3 single points need 12 octets: 11", {1, 3, 3, 0, 1, 0, 1, 0, 0, 1, 2, 0, 0, 1, 3, 0, 0}, "EOF"},
        {"3 single points: 14 cut to 12", {1, 3, 3, 0, 1, 0, 1, 0, 0, 1, 2, 0, 0, 1, 3, 0, 0, 1, 9, 9}, nullptr, 12},
        {"read command carries addresses only", {102, 2, 5, 0, 1, 0, 1, 0, 0, 2, 0, 0}, nullptr, 6},
        {"cause 0 and common address 0 accepted", {1, 1, 0, 0, 0, 0, 1, 0, 0, 1}, nullptr, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASDU a(WideParams);
        auto r = a.UnmarshalBinary(c.in);
        // Reading is more lenient than writing: octets beyond the computed length are cut off, and
        // cause 0 or common address 0 is accepted, though MarshalBinary refuses both.
        if (c.want) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.want);
        } else {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(a.InfoObj().size(), c.objects);
        }
    }
    for (int t : {0, 22, 41, 58, 107, 125, 127}) {
        SCOPED_TRACE(t);
        ASDU a(WideParams);
        // Long enough not to fail for lack of octets, so the type is what gets refused.
        auto r = a.UnmarshalBinary(Bytes{static_cast<std::uint8_t>(t), 1, 3, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "asdu: type identification unknown");
    }

    Params narrow1 = WideParams;
    narrow1.CommonAddrSize = 1;
    ASDU g(narrow1);
    ASSERT_TRUE(g.UnmarshalBinary(Bytes{100, 1, 6, 0, 0xFF, 0, 0, 0, 20}));
    EXPECT_EQ(g.CommonAddr, 0xFFFF);

    // A received unit longer than the buffer keeps its octets apart.
    Bytes big{1, 0x80 | 127, 3, 0, 1, 0, 1, 0, 0};
    // The unit needs 6 + 3 + 127 = 136 octets; the rest of the 400 is surplus to be cut. All
    // values are 1, so just the number of points is checked.
    big.resize(400, 1);
    ASDU l(WideParams);
    ASSERT_TRUE(l.UnmarshalBinary(big));
    EXPECT_EQ(GetSinglePoint(l).size(), 127u);
}

TEST(AsduText, TypeCauseAndIdentifier) {
    EXPECT_EQ(String(M_ME_NC_1), "TID<M_ME_NC_1>");
    EXPECT_EQ(String(S_IT_TC_1), "TID<S_IT_TC_1>");
    EXPECT_EQ(String(F_SC_NB_1), "TID<F_SC_NB_1>");
    EXPECT_EQ(String(static_cast<TypeID>(0)), "TID<0>");
    EXPECT_EQ(String(static_cast<TypeID>(22)), "TID<22>");
    EXPECT_EQ(String(static_cast<TypeID>(200)), "TID<200>");
    // The first member is the test flag and the second the negative flag, but the text puts "neg"
    // before "test".
    EXPECT_EQ((CauseOfTransmission{true, true, 6}.String()), "COT<Activation,neg,test>");
    EXPECT_EQ((CauseOfTransmission{false, true, 21}.String()), "COT<InterrogatedByGroup1,neg>");
    EXPECT_EQ((CauseOfTransmission{true, false, 41}.String()), "COT<RequestByGroup4Counter,test>");
    EXPECT_EQ((CauseOfTransmission{false, false, 63}.String()), "COT<Special63>");
    EXPECT_EQ((CauseOfTransmission{false, false, 43}.String()), "COT<Reserved43>");
    EXPECT_EQ(ident(M_ME_NC_1, 1, false, Spontaneous, 1).String(), "TID<M_ME_NC_1> COT<Spontaneous> @1");
    // With an originator the address part becomes "4@1" and the text ends in a space.
    EXPECT_EQ(ident(M_ME_NC_1, 1, false, Spontaneous, 1, 4).String(), "TID<M_ME_NC_1> COT<Spontaneous> 4@1 ");
    EXPECT_EQ((VariableStruct{3, true}.String()), "VSQ<sq,3>");
    // The sequence flag is the top bit above a seven-bit count: 0x80 + 3.
    EXPECT_EQ((VariableStruct{3, true}.Value()), 0x83);
}

// The first two octets hold seconds and milliseconds together: 7 * 1000 + 250 = 7250 = 0x1C52, low
// octet first. Then come minute, hour, day, month and the year within the century.
TEST(TimeTag, CP56EncodeParseAndRollover) {
    const Time sunday = utc(2024, 3, 10, 13, 5, 7, 250);
    const Bytes want{0x52, 0x1C, 5, 13, 10, 3, 24};
    auto got = CP56Time2a(sunday, TimeZone::UTC());
    EXPECT_EQ(Bytes(got.begin(), got.end()), want);
    EXPECT_EQ(ParseCP56Time2a(want, TimeZone::UTC()), sunday);
    // The day octet carries the weekday in its top three bits. Monday the 11th gives 1 * 32 + 11 =
    // 0x2B, while the Sunday above is written as weekday 0, leaving a plain 10.
    EXPECT_EQ(CP56Time2a(utc(2024, 3, 11, 13, 5, 7, 250), std::nullopt)[4], 0x2B);

    // An invalid or short tag gives the zero time. Fields out of range are carried over as a
    // calendar would: 0xEA60 is 60000 ms and moves 10:05 to 10:06, and day 0 of March 2024 is 29
    // February. Year octet 0x99 loses its top bit and leaves 25.
    struct Case {
        const char* name;
        Bytes in;
        Time want;
    };
    const Case cases[] = {
        {"invalid bit", {0x52, 0x1C, 0x85, 13, 10, 3, 24}, Time{}},
        {"six octets", {0x52, 0x1C, 5, 13, 10, 3}, Time{}},
        {"year uses seven bits", {0, 0, 0, 0, 1, 1, 0x99}, utc(2025, 1, 1, 0, 0, 0, 0)},
        {"month 0 is December before", {0, 0, 0, 0, 1, 0, 24}, utc(2023, 12, 1, 0, 0, 0, 0)},
        {"day 0 is the last day before", {0, 0, 0, 0, 0, 3, 24}, utc(2024, 2, 29, 0, 0, 0, 0)},
        {"minute 60 is the next hour", {0, 0, 60, 10, 1, 1, 24}, utc(2024, 1, 1, 11, 0, 0, 0)},
        {"60000 ms is the next minute", {0x60, 0xEA, 5, 10, 1, 1, 24}, utc(2024, 1, 1, 10, 6, 0, 0)},
        {"day of week and summer bit ignored", {0, 0, 0, 0x80 | 1, 0xE0 | 1, 1, 24}, utc(2024, 1, 1, 1, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParseCP56Time2a(c.in, TimeZone::UTC()), c.want);
    }
    // A fixed zone shifts the fields.
    const TimeZone plus8{false, hours(8)};
    // 13:05 UTC is 21:05 eight hours ahead, so the hour octet changes. Reading with the same zone
    // restores the original instant.
    EXPECT_EQ(CP56Time2a(sunday, plus8)[3], 21);
    EXPECT_EQ(ParseCP56Time2a(CP56Time2a(sunday, plus8), plus8), sunday);
}

// The three-octet tag has no hour or date, so only the minute, second and millisecond of the
// parsed time are compared. As with the long tag, a short input or a set invalid bit gives the
// zero time.
TEST(TimeTag, CP24AndCP16) {
    EXPECT_EQ(ParseCP24Time2a(Bytes{1, 2}, TimeZone::UTC()), Time{});
    EXPECT_EQ(ParseCP24Time2a(Bytes{1, 2, 0x85}, TimeZone::UTC()), Time{});
    const auto b = CP24Time2a(utc(2024, 3, 10, 13, 5, 7, 250), TimeZone::UTC());
    EXPECT_EQ(Bytes(b.begin(), b.end()), (Bytes{0x52, 0x1C, 5}));
    const Time t = ParseCP24Time2a(b, TimeZone::UTC());
    const auto tt = system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    EXPECT_EQ(tm.tm_min, 5);
    EXPECT_EQ(tm.tm_sec, 7);
    EXPECT_EQ(duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000, 250);
    // 59999 is the last millisecond of a minute.
    EXPECT_EQ(ParseCP16Time2a(CP16Time2a(59999)), 59999);
}

TEST(Elements, AppendLayouts) {
    Params one = WideParams;
    one.InfoObjAddrSize = 1;
    ASDU a(one, ident(M_IT_NA_1, 1, false, Spontaneous, 1));
    // 256 does not fit one octet. A refused address must leave nothing behind, or the elements
    // after it would be read at the wrong place.
    auto r = a.AppendInfoObjAddr(256);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "asdu: information object address exceeds size system parameter");
    EXPECT_TRUE(a.InfoObj().empty());

    ASDU b(WideParams, ident(M_IT_NA_1, 1, false, Spontaneous, 1));
    ASSERT_TRUE(b.AppendInfoObjAddr(0x0A0B0C));
    // The sequence number has five bits, so 33 wraps to 1. With carry 0x20 and invalid 0x80 the
    // flag octet becomes 0xA1, after the counter -1 as four 0xFF octets.
    b.AppendBinaryCounterReading({-1, 33, true, false, true});
    b.AppendFloat32(1.0f);
    EXPECT_EQ(Bytes(b.InfoObj().begin(), b.InfoObj().end()),
              (Bytes{0x0C, 0x0B, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xA1, 0x00, 0x00, 0x80, 0x3F}));
    // The decoders take octets from the front, so they must be called in the order of the appends.
    // Once the float is read nothing is left, and one more read throws.
    EXPECT_EQ(b.DecodeInfoObjAddr(), 0x0A0B0Cu);
    const auto bcr = b.DecodeBinaryCounterReading();
    EXPECT_EQ(bcr.CounterReading, -1);
    EXPECT_EQ(bcr.SeqNumber, 1);
    EXPECT_TRUE(bcr.HasCarry && bcr.IsInvalid && !bcr.IsAdjusted);
    EXPECT_EQ(b.DecodeFloat32(), 1.0f);
    EXPECT_THROW(b.DecodeByte(), DecodeFailure);
}

// Unmarshals octets as they would arrive from a link, using the wide parameters. A failure is
// recorded, but the test goes on with the unit as it is.
ASDU received(const Bytes& in) {
    ASDU a(WideParams);
    auto r = a.UnmarshalBinary(in);
    EXPECT_TRUE(r) << r.error().message;
    return a;
}

TEST(MonitorDecoders, AddressingValuesAndQuality) {
    // With the sequence bit set there is one address, 100, and the following points count up from
    // it. Each octet holds the value in bit 0 and the quality in its high half, so 0x11 is true
    // with quality 0x10.
    ASDU seq = received({1, 0x83, 20, 0, 1, 0, 100, 0, 0, 0x01, 0x80, 0x11});
    auto sp = GetSinglePoint(seq);
    ASSERT_EQ(sp.size(), 3u);
    const std::pair<bool, std::uint8_t> want[] = {{true, 0x00}, {false, 0x80}, {true, 0x10}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sp[i].Ioa, 100 + i);
        EXPECT_EQ(sp[i].Value, want[i].first);
        EXPECT_EQ(sp[i].Qds, want[i].second);
        EXPECT_TRUE(IsZero(sp[i].Time));
    }
    // Without the sequence bit each point has its own address. The last one, 0, 1, 0, reads low
    // octet first as 256.
    ASDU apart = received({1, 3, 20, 0, 1, 0, 7, 0, 0, 0x01, 9, 0, 0, 0x80, 0x00, 0x01, 0, 0x11});
    sp = GetSinglePoint(apart);
    ASSERT_EQ(sp.size(), 3u);
    EXPECT_EQ(sp[0].Ioa, 7u);
    EXPECT_EQ(sp[1].Ioa, 9u);
    EXPECT_EQ(sp[2].Ioa, 256u);

    ASDU fl = received({13, 1, 3, 0, 1, 0, 1, 0, 0, 0x00, 0x00, 0x48, 0x41, 0x8F});
    auto mf = GetMeasuredValueFloat(fl);
    ASSERT_EQ(mf.size(), 1u);
    EXPECT_EQ(mf[0].Value, 12.5f);
    // The float getter drops the unused quality bits: 0x8F becomes 0x81. The normalized getter
    // below returns the octet unchanged, as 0x8F.
    EXPECT_EQ(mf[0].Qds, 0x81);
    ASDU na = received({9, 2, 3, 0, 1, 0, 1, 0, 0, 0x00, 0x80, 0x8F, 2, 0, 0, 0x00, 0x40, 0});
    auto mn = GetMeasuredValueNormal(na);
    ASSERT_EQ(mn.size(), 2u);
    EXPECT_EQ(mn[0].Qds, 0x8F);
    EXPECT_EQ(mn[0].Value, -32768);
    // Normalized values are fractions of 32768: -32768 gives -1.0, and 0x4000, or 16384, gives
    // 0.5.
    EXPECT_EQ(Float64(mn[0].Value), -1.0);
    EXPECT_EQ(Float64(mn[1].Value), 0.5);
    // Type 21 carries no quality octet, so the objects are two octets each and the quality reads
    // as 0.
    ASDU nd = received({21, 0x82, 3, 0, 1, 0, 5, 0, 0, 0x10, 0x00, 0x20, 0x00});
    mn = GetMeasuredValueNormal(nd);
    ASSERT_EQ(mn.size(), 2u);
    EXPECT_EQ(mn[1].Ioa, 6u);
    EXPECT_EQ(mn[1].Value, 0x20);
    EXPECT_EQ(mn[1].Qds, 0);

    struct Step {
        std::uint8_t b;
        int val;
        bool transient;
    };
    // The top bit is the transient flag and the lower seven are a signed number. 0x7F is therefore
    // -1, and 0xC0 is the flag plus 0x40, which is -64. Value() has to give back the same octet.
    for (auto s : {Step{0x7F, -1, false}, Step{0xC0, -64, true}, Step{0x3F, 63, false}}) {
        const auto p = ParseStepPosition(s.b);
        EXPECT_EQ(p.Val, s.val);
        EXPECT_EQ(p.HasTransient, s.transient);
        EXPECT_EQ(p.Value(), s.b);
    }
}

TEST(MonitorDecoders, TimeTagsAndMismatch) {
    Bytes in{31, 2, 3, 0, 1, 0, 1, 0, 0, 0x02};
    const auto tag = CP56Time2a(utc(2024, 3, 10, 13, 5, 7, 250), TimeZone::UTC());
    in.insert(in.end(), tag.begin(), tag.end());
    // The second point's tag has the invalid bit set in its minute octet. The point keeps its
    // value and only its time becomes zero.
    in.insert(in.end(), {2, 0, 0, 0x03, 0, 0, 0x80, 0, 0, 0, 0});
    ASDU dp = received(in);
    auto v = GetDoublePoint(dp);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].Value, 2);
    EXPECT_EQ(v[0].Time, utc(2024, 3, 10, 13, 5, 7, 250));
    EXPECT_EQ(v[1].Value, 3);
    EXPECT_TRUE(IsZero(v[1].Time));

    ASDU wrong = received({9, 1, 3, 0, 1, 0, 1, 0, 0, 0, 0, 0});
    try {
        // A unit of another type has to be rejected by exception; its octets would otherwise be
        // read with the wrong layout.
        GetDoublePoint(wrong);
        FAIL() << "no failure raised";
    } catch (const DecodeFailure& e) {
        EXPECT_STREQ(e.what(), "asdu: type identifier doesn't match call or time tag");
    }

    // This getter reads a single object. Given a unit that announces two, it returns an empty
    // result and does not throw.
    ASDU two = received({19, 2, 3, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1});
    const auto oci = GetPackedOutputCircuitInfo(two);
    EXPECT_EQ(oci.Ioa, 0u);
    EXPECT_EQ(oci.Oci, 0);
    ASDU none = received({1, 0x80, 3, 0, 1, 0, 1, 0, 0});
    EXPECT_TRUE(GetSinglePoint(none).empty());
}

// A link that encodes what it is given, as the client station does.
class recordingLink : public Connect {
public:
    // The word struct is required because this method has the same name as the type and hides it
    // inside the class.
    const struct Params& Params() const override { return params; }
    ranvex::Result<void> Send(ASDU& a) override {
        auto r = a.MarshalBinary();
        if (!r) return ranvex::Fail(r.error());
        // Stores a copy, so the octets outlive the unit. Refused units are not stored, which lets
        // a test read from the size of sent whether a command went out.
        sent.emplace_back(r->begin(), r->end());
        return {};
    }
    std::string UnderlyingConn() const override { return {}; }

    // Open to change so that a test can narrow the sizes between commands; such a test has to set
    // it back before the next wide one.
    struct Params params = WideParams;
    std::vector<Bytes> sent;
};

TEST(Commands, BuildersCausesAndElements) {
    recordingLink link;
    ASSERT_TRUE(InterrogationCmd(link, {false, false, Activation}, 0x0102, QOIStation));
    EXPECT_EQ(link.sent.back(), (Bytes{100, 1, 6, 0, 0x02, 0x01, 0, 0, 0, 20}));
    // A confirmation is a cause for the answering side, so the builder refuses it. The count of
    // sent units, still 1, shows that it stopped before the link.
    auto r = InterrogationCmd(link, {false, false, ActivationCon}, 1, QOIStation);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "asdu: cause of transmission for command not standard requirement");
    EXPECT_EQ(link.sent.size(), 1u);
    ASSERT_TRUE(InterrogationCmd(link, {false, false, Deactivation}, 1, QOIStation));
    EXPECT_EQ(link.sent.back()[2], 8);

    // The builder always sends cause 6, even though Deactivation was passed, but keeps the test
    // flag: 0x80 + 6 = 0x86. The qualifier joins request 5 and freeze 0x40 into 0x45.
    ASSERT_TRUE(CounterInterrogationCmd(link, {true, false, Deactivation}, 1, {5, 0x40}));
    EXPECT_EQ(link.sent.back()[2], 0x86);
    EXPECT_EQ(link.sent.back().back(), 0x45);

    link.params.InfoObjAddrSize = 2;
    // Two octets reach up to 65535, so 70000 is refused.
    r = ReadCmd(link, {}, 1, 70000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "asdu: information object address exceeds size system parameter");
    link.params = WideParams;

    ASSERT_TRUE(TestCommand(link, {}, 1));
    // The test pattern 0x55AA goes out low octet first. The reversed octets further down must be
    // reported as a mismatch.
    EXPECT_EQ(Bytes(link.sent.back().end() - 2, link.sent.back().end()), (Bytes{0xAA, 0x55}));
    ASDU t = received(link.sent.back());
    EXPECT_TRUE(GetTestCommand(t).second);
    ASDU t2 = received({104, 1, 6, 0, 1, 0, 0, 0, 0, 0x55, 0xAA});
    EXPECT_FALSE(GetTestCommand(t2).second);

    // Accepts two causes, spontaneous and activation, and refuses others such as request.
    EXPECT_TRUE(DelayAcquireCommand(link, {false, false, Spontaneous}, 1, 100));
    EXPECT_TRUE(DelayAcquireCommand(link, {false, false, Activation}, 1, 100));
    EXPECT_FALSE(DelayAcquireCommand(link, {false, false, Request}, 1, 100));

    r = ResetProcessCmd(link, {}, 0, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "asdu: common address 0 is not used");

    // The size is checked when the link marshals the unit, and the error travels back through Send
    // to the caller of the builder.
    link.params.CauseSize = 5;
    r = ReadCmd(link, {}, 1, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "asdu: system parameter out of range");
}

TEST(Commands, Parsers) {
    // 0x85 is three parts in one octet: select in the top bit, qualifier 1 shifted left by two,
    // and the value in bit 0. Value() on the qualifier leaves out the last part and gives 0x84.
    ASDU sc = received({45, 1, 6, 0, 1, 0, 1, 0, 0, 0x85});
    const auto cmd = GetSingleCmd(sc);
    EXPECT_TRUE(cmd.Value);
    EXPECT_EQ(cmd.Qoc.Qual, 1);
    EXPECT_TRUE(cmd.Qoc.InSelect);
    EXPECT_EQ((QualifierOfCommand{1, true}.Value()), 0x84);

    // Type 61 is not accepted off the wire, so build it in place.
    ASDU tagged(WideParams, ident(C_SE_TA_1, 1, false, Activation, 1));
    ASSERT_TRUE(tagged.AppendInfoObjAddr(5));
    // Appended in the order the getter reads: value, qualifier, time tag. In the setpoint
    // qualifier 0x81 the number is not shifted, so it means select with qualifier 1.
    tagged.AppendNormalize(-2).AppendBytes({0x81}).AppendCP56Time2a(utc(2024, 3, 10, 13, 5, 7, 250), TimeZone::UTC());
    const auto sp = GetSetpointNormalCmd(tagged);
    EXPECT_EQ(sp.Value, -2);
    EXPECT_EQ(sp.Qos.Qual, 1u);
    EXPECT_TRUE(sp.Qos.InSelect);
    EXPECT_EQ(sp.Time, utc(2024, 3, 10, 13, 5, 7, 250));
    ASDU plain = received({48, 1, 6, 0, 1, 0, 5, 0, 0, 1, 0, 0});
    // Type 48 is the same command without a time tag, so its time stays zero. The neighbouring
    // type 49 is refused below although its octets have the same length.
    EXPECT_TRUE(IsZero(GetSetpointNormalCmd(plain).Time));
    ASDU other = received({49, 1, 6, 0, 1, 0, 5, 0, 0, 1, 0, 0});
    EXPECT_THROW(GetSetpointNormalCmd(other), DecodeFailure);

    ASDU cs = received({103, 1, 6, 0, 1, 0, 0, 0, 0, 0x52, 0x1C, 5, 13, 10, 3, 24});
    EXPECT_EQ(GetClockSynchronizationCmd(cs).second, utc(2024, 3, 10, 13, 5, 7, 250));
    // The low six bits are the request and the top two the freeze mode. The mode is kept in place,
    // so 0xC5 gives 5 and 0xC0, not 3.
    ASDU qcc = received({101, 1, 6, 0, 1, 0, 0, 0, 0, 0xC5});
    const auto q = GetCounterInterrogationCmd(qcc).second;
    EXPECT_EQ(q.Request, 5);
    EXPECT_EQ(q.Freeze, 0xC0);
}

}  // namespace
