/*
 * Checks the encoder and the decoder against literal octets, from single tags over numbers and
 * application values to the BVLC, NPDU and APDU headers and the service bodies built on them. The
 * usual path is to write into a fresh Encoder, compare Bytes(), then put a Decoder over the octets
 * and read them back, with len() telling how many are left. Both classes keep their first error
 * and ignore later work, so a test that expects a failure needs a new object for the next step.
 * The tests of multiple-read answers add malformed, shortened and randomly changed input to the
 * well-formed vectors.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "internal/bacnet/btypes/names.h"
#include "internal/bacnet/encoding/encoding.h"

namespace {

using namespace ranvex::internal::bacnet;
using namespace ranvex::internal::bacnet::btypes;
using namespace ranvex::internal::bacnet::encoding;

// An empty text means success, so one comparison covers both outcomes. This overload takes what
// Error() of a codec returns, the template below takes the result of a call.
std::string errText(const std::optional<ranvex::Error>& e) { return e ? e->message : ""; }
template <class T>
std::string errText(const ranvex::Result<T>& r) {
    return r ? "" : r.error().message;
}

TEST(Tags, RoundTripOverNumbersAndLengths) {
    // The lengths sit on both sides of each change of form: up to 4 in the tag octet itself, up to
    // 253 in one more octet, up to 65535 in two octets after 0xFE, and beyond that in four octets
    // after 0xFF.
    const std::uint32_t lengths[] = {0, 1, 2, 3, 4, 5, 253, 254, 65535, 65536, 4294967295u};
    // Numbers up to 14 fit the high four bits of the tag octet; from 15 on those bits are all set
    // and the number takes an octet of its own.
    for (std::uint8_t number : {0, 1, 14, 15, 254}) {
        for (bool context : {false, true}) {
            for (auto length : lengths) {
                SCOPED_TRACE(std::to_string(number) + "/" + std::to_string(context) + "/" + std::to_string(length));
                Encoder e;
                e.tag(number, context, length);
                e.write8(0xAA);  // the first octet after the tag must stay in place
                // A tag is read without comparing its length to the octets that follow; here one
                // octet follows even a length of 4294967295.
                Decoder d(e.Bytes());
                auto t = d.tagNumberAndValue();
                EXPECT_EQ(t.number, number);
                EXPECT_EQ(isContextSpecific(t.meta), context);
                EXPECT_EQ(t.length, length);
                EXPECT_EQ(d.read8(), 0xAA);
                EXPECT_FALSE(d.Error());
            }
        }
    }
}

TEST(Tags, WireForms) {
    struct Case {
        std::string_view name;
        std::function<void(Encoder&)> write;
        Octets want;
    };
    // In 0x25 the 2 is the tag number and the 5 says that the length follows. Length 254 no longer
    // fits the one-octet form, since 0xFE there announces two length octets: 0x25 0xFE 0x00 0xFE.
    // In opening 20 the number moves out the same way, giving 0xFE 0x14.
    const Case cases[] = {
        {"number 14", [](Encoder& e) { e.tag(14, false, 1); }, {0xE1}},
        {"number 15", [](Encoder& e) { e.tag(15, false, 1); }, {0xF1, 0x0F}},
        {"length 4", [](Encoder& e) { e.tag(2, false, 4); }, {0x24}},
        {"length 5", [](Encoder& e) { e.tag(2, false, 5); }, {0x25, 0x05}},
        {"length 253", [](Encoder& e) { e.tag(2, false, 253); }, {0x25, 0xFD}},
        {"length 254", [](Encoder& e) { e.tag(2, false, 254); }, {0x25, 0xFE, 0x00, 0xFE}},
        {"length 65535", [](Encoder& e) { e.tag(2, false, 65535); }, {0x25, 0xFE, 0xFF, 0xFF}},
        {"length 65536", [](Encoder& e) { e.tag(2, false, 65536); }, {0x25, 0xFF, 0x00, 0x01, 0x00, 0x00}},
        {"opening 3", [](Encoder& e) { e.openingTag(3); }, {0x3E}},
        {"closing 3", [](Encoder& e) { e.closingTag(3); }, {0x3F}},
        {"opening 20", [](Encoder& e) { e.openingTag(20); }, {0xFE, 0x14}},
        {"object id", [](Encoder& e) { e.contextObjectID(0, 8, 1234); }, {0x0C, 0x02, 0x00, 0x04, 0xD2}},
        {"unsigned 3 octets", [](Encoder& e) { e.contextUnsigned(1, 0x123456); }, {0x1B, 0x12, 0x34, 0x56}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e;
        c.write(e);
        EXPECT_EQ(e.Bytes(), c.want);
    }
    // Values on both sides of each octet boundary, with the fewest octets that hold them.
    const std::pair<std::uint32_t, int> lengths[] = {{255, 1}, {256, 2}, {65535, 2}, {65536, 3}, {16777215, 3},
                                                     {16777216, 4}};
    for (auto [v, n] : lengths) EXPECT_EQ(Encoder::valueLength(v), n) << v;

    // isOpening also holds for the closing tag 0x3F, so code that has to tell the two apart must
    // ask isClosing.
    EXPECT_TRUE(isOpening(0x3F));
    EXPECT_TRUE(isOpening(0x3E));
    EXPECT_TRUE(isClosing(0x3F));
    EXPECT_FALSE(isClosing(0x3E));
}

TEST(Integers, LengthsAndSigns) {
    // Integers of five octets are not supported: both reads give 0 and consume nothing, so
    // stepping over the content is left to the caller.
    Octets five{1, 2, 3, 4, 5};
    Decoder d(five);
    EXPECT_EQ(d.unsignedValue(5), 0u);
    EXPECT_EQ(d.signedValue(5), 0);
    EXPECT_EQ(d.len(), 5u);

    // The sign comes from the top bit of the first octet read, not from bit 31: three octets
    // 0xFFFFFE give -2, while 0x7FFFFE stays positive.
    Octets minus2{0xFF, 0xFF, 0xFE};
    EXPECT_EQ(Decoder(minus2).signedValue(3), -2);
    Octets plus{0x7F, 0xFF, 0xFE};
    EXPECT_EQ(Decoder(plus).signedValue(3), 0x7FFFFE);
    Octets m128{0x80};
    EXPECT_EQ(Decoder(m128).signedValue(1), -128);
}

TEST(FirstError, LaterReadsDoNothing) {
    // Some octets, but too few, give "unexpected EOF"; none at all give "EOF". The failed tag read
    // returns zeros.
    Octets one{0x21};
    Decoder d(one);
    d.read16();
    EXPECT_EQ(errText(d.Error()), "unexpected EOF");
    Octets nothing;
    Decoder empty(nothing);
    auto t = empty.tagNumberAndValue();
    EXPECT_EQ(errText(empty.Error()), "EOF");
    EXPECT_EQ(t.number, 0);
    EXPECT_EQ(t.meta, 0);

    // The first error stays; a later one does not replace it.
    Octets two{0x21, 0x05};
    Decoder d2(two);
    d2.read32();
    d2.read8();
    EXPECT_EQ(errText(d2.Error()), "unexpected EOF");
    // After an error a read returns 0 whatever the buffer holds, so a caller may run a series of
    // reads and check Error() once at the end.
    EXPECT_EQ(d2.read8(), 0);

    Encoder e;
    // Octets can be read but not written as an application value. The refusal writes nothing, and
    // the two later writes are ignored, which leaves Bytes() empty.
    EXPECT_FALSE(e.AppData(Octets{1}));
    e.write8(1);
    EXPECT_FALSE(e.AppData(1.0f));
    EXPECT_TRUE(e.Bytes().empty());
    EXPECT_EQ(errText(e.Error()), "Unknown type Octets");
}

// Application values, both directions.
TEST(AppValues, VectorsBothWays) {
    struct Case {
        std::string_view name;
        Value write;
        // Passed to AppData as its second argument: an Unsigned is then written with the
        // enumerated tag, 0x91 in place of 0x21. A Null is not affected.
        bool enumerated;
        Octets wire;
        // Differs from write for enumerations, which come back as a plain std::uint32_t.
        Value read;  // what reading the octets gives
    };
    // Signed values take the fewest octets that keep the sign: 128 needs 0x00 0x80 because 0x80
    // alone reads as -128, and -8388609 is one below the three-octet range and takes four. A
    // Boolean has its value in the length bits of the tag. Text lengths include the character set
    // octet, so "abcd" has length 5 and already needs the extended form.
    const Case cases[] = {
        {"null", Null{}, false, {0x00}, Null{}},
        {"null enumerated", Null{}, true, {0x00}, Null{}},
        {"true", true, false, {0x11}, true},
        {"false", false, false, {0x10}, false},
        {"unsigned 300", std::uint32_t{300}, false, {0x22, 0x01, 0x2C}, std::uint32_t{300}},
        {"enumerated 1", Enumerated{1}, false, {0x91, 0x01}, std::uint32_t{1}},
        {"unsigned forced", std::uint32_t{1}, true, {0x91, 0x01}, std::uint32_t{1}},
        {"signed 127", std::int32_t{127}, false, {0x31, 0x7F}, std::int32_t{127}},
        {"signed 128", std::int32_t{128}, false, {0x32, 0x00, 0x80}, std::int32_t{128}},
        {"signed -1", std::int32_t{-1}, false, {0x31, 0xFF}, std::int32_t{-1}},
        {"signed -129", std::int32_t{-129}, false, {0x32, 0xFF, 0x7F}, std::int32_t{-129}},
        {"signed -8388609", std::int32_t{-8388609}, false, {0x34, 0xFF, 0x7F, 0xFF, 0xFF}, std::int32_t{-8388609}},
        {"real 1", 1.0f, false, {0x44, 0x3F, 0x80, 0x00, 0x00}, 1.0f},
        {"double 1", 1.0, false, {0x55, 0x08, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, 1.0},
        {"text abc", "abc", false, {0x74, 0x00, 0x61, 0x62, 0x63}, "abc"},
        {"text empty", "", false, {0x71, 0x00}, ""},
        {"text 4", "abcd", false, {0x75, 0x05, 0x00, 0x61, 0x62, 0x63, 0x64}, "abcd"},
        {"object id", ObjectID{8, 1234}, false, {0xC4, 0x02, 0x00, 0x04, 0xD2}, ObjectID{8, 1234}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e;
        ASSERT_TRUE(e.AppData(c.write, c.enumerated));
        EXPECT_EQ(e.Bytes(), c.wire);
        Decoder d(c.wire);
        auto v = d.AppData();
        ASSERT_TRUE(v) << v.error().message;
        // The comparison is made on the ValueKinds base of Value, so both the kind and the content
        // must agree.
        EXPECT_EQ(static_cast<const ValueKinds&>(*v), static_cast<const ValueKinds&>(c.read));
        EXPECT_EQ(d.len(), 0u);
    }
}

TEST(AppValues, ReadOnlyKinds) {
    // The octets end with the lambda, so the returned value has to own its strings and octets.
    auto read = [](Octets wire) {
        Decoder d(wire);
        return d.AppData();
    };
    // Character set 4 holds two octets for a character, high octet first; length 5 is the set
    // octet plus two characters.
    auto ucs2 = read({0x75, 0x05, 0x04, 0x00, 0x41, 0x00, 0x42});
    ASSERT_TRUE(ucs2);
    EXPECT_EQ(*ucs2->As<std::string>(), "AB");
    // The surrogate 0xD800 without its partner and the single octet 0x41 at the end each become
    // U+FFFD, which is 0xEF 0xBF 0xBD in UTF-8.
    auto odd = read({0x74, 0x04, 0xD8, 0x00, 0x41});  // lone surrogate, odd octet
    ASSERT_TRUE(odd);
    EXPECT_EQ(*odd->As<std::string>(), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(errText(read({0x72, 0x03, 0x41})), "unsupported string format 3");
    EXPECT_EQ(errText(read({0x70})), "character string without a character set");

    // The first content octet counts the unused bits: 8 - 4 = 4 bits are used. Bits are stored in
    // reverse, the first one lowest, so 0xA0 = 1010 0000 becomes 0x05.
    auto bits = read({0x82, 0x04, 0xA0});
    ASSERT_TRUE(bits);
    auto b = *bits->As<std::shared_ptr<BitString>>();
    EXPECT_EQ(b->BitUsed, 4);
    EXPECT_EQ(b->Value, Octets{0x05});
    // Length 0x11 is the count octet plus 16 value octets. That many do not fit: the result is
    // fifteen zero octets with no bits used, and no error.
    Octets sixteen{0x85, 0x11, 0x00};
    sixteen.resize(sixteen.size() + 16, 0xFF);
    auto big = read(sixteen);
    ASSERT_TRUE(big);
    EXPECT_EQ((*big->As<std::shared_ptr<BitString>>())->Value, Octets(15, 0));
    EXPECT_EQ((*big->As<std::shared_ptr<BitString>>())->BitUsed, 0);
    // One octet, 3 unused bits: no value octets, and the count must not wrap.
    auto none = read({0x81, 0x03});
    ASSERT_TRUE(none);
    EXPECT_EQ((*none->As<std::shared_ptr<BitString>>())->BitUsed, 0);

    // The year octet counts from 1900: 0x7C = 124 gives 2024. 0xFF is kept as 255 and not turned
    // into 2155.
    auto date = read({0xA4, 0x7C, 0x05, 0x0E, 0x03});
    ASSERT_TRUE(date);
    EXPECT_EQ(*date->As<Date>(), (Date{.Year = 2024, .Month = 5, .Day = 14, .DayOfWeek = 3}));
    EXPECT_EQ(read({0xA4, 0xFF, 1, 1, 1})->As<Date>()->Year, 255);
    auto shortDate = read({0xA4, 0x7C, 0x05});  // reads what is there, no error
    ASSERT_TRUE(shortDate);
    EXPECT_EQ(*shortDate->As<Date>(), (Date{.Year = 2024, .Month = 5}));
    // The last octet counts hundredths of a second and is returned in milliseconds, 0x32 = 50
    // giving 500.
    auto time = read({0xB4, 0x0D, 0x1E, 0x2D, 0x32});
    ASSERT_TRUE(time);
    EXPECT_EQ(*time->As<Time>(), (Time{13, 30, 45, 500}));
    auto octets = read({0x63, 1, 2, 3});
    ASSERT_TRUE(octets);
    EXPECT_EQ(*octets->As<Octets>(), (Octets{1, 2, 3}));
    EXPECT_EQ(errText(read({0xD1, 0x00})), "Unsupported tag: 13");

    // A length far beyond the datagram is refused before anything is allocated.
    EXPECT_EQ(errText(read({0x65, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2})), "unexpected EOF");
    EXPECT_EQ(errText(read({0x75, 0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0x00, 1})), "unexpected EOF");
    // Nothing follows the length here, hence "EOF" and not "unexpected EOF".
    EXPECT_EQ(errText(read({0x85, 0xFF, 0x80, 0x00, 0x00, 0x00})), "EOF");
}

TEST(Bvlc, HeaderFourOctets) {
    BVLC b{kBVLCTypeIP, kUnicastNPDU, 25, {}};
    Encoder e;
    e.BVLC(b);
    EXPECT_EQ(e.Bytes(), (Octets{0x81, 0x0A, 0x00, 0x19}));
    Octets wire{0x81, 0x0A, 0x00, 0x19, 0x01};
    Decoder d(wire);
    BVLC got;
    ASSERT_TRUE(d.BVLC(got));
    // The length field says 25 although five octets are there: reading the header does not compare
    // the two, and it stops after four octets.
    EXPECT_EQ(got.Function, kUnicastNPDU);
    EXPECT_EQ(got.Length, 25);
    EXPECT_EQ(d.len(), 1u);
}

TEST(Npdu, WrittenForms) {
    Address station7;
    station7.Net = 5;
    station7.Len = 1;
    station7.Adr = {7};
    // Net 0 means the local network, so this address is not written into the NPDU although Adr is
    // set.
    Address local;
    local.Adr = {1, 2};
    Address global;
    global.Net = 0xFFFF;
    Address routed6;  // Len says 1 (as SetLength leaves it), the station has 6 octets
    routed6.Net = 9;
    routed6.Len = 1;
    routed6.Adr = {1, 2, 3, 4, 5, 6};
    struct Case {
        std::string_view name;
        NPDU n;
        Octets want;
    };
    // Bits of the control octet: 0x04 expects a reply, 0x20 announces a destination, 0x80 marks a
    // network layer message. A destination is written as network, length and address, with the hop
    // count after it; length 0 stands for a broadcast on that network. The vendor id follows a
    // message type from 0x80 on and is left out for 0x7F.
    const Case cases[] = {
        {"local confirmed", {.Version = 1, .ExpectingReply = true}, {0x01, 0x04}},
        {"remote station", {.Version = 1, .Destination = station7, .ExpectingReply = true, .HopCount = 255},
         {0x01, 0x24, 0x00, 0x05, 0x01, 0x07, 0xFF}},
        {"net 0 not written", {.Version = 1, .Destination = local, .HopCount = 255}, {0x01, 0x00}},
        {"global broadcast", {.Version = 1, .Destination = global, .HopCount = 255}, {0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF}},
        {"dlen is the written length", {.Version = 1, .Destination = routed6, .HopCount = 255},
         {0x01, 0x20, 0x00, 0x09, 0x06, 1, 2, 3, 4, 5, 6, 0xFF}},
        {"vendor message",
         {.Version = 1, .VendorId = 0x0102, .IsNetworkLayerMessage = true, .NetworkLayerMessageType = 0x80},
         {0x01, 0x80, 0x80, 0x01, 0x02}},
        {"standard message", {.Version = 1, .IsNetworkLayerMessage = true, .NetworkLayerMessageType = 0x7F},
         {0x01, 0x80, 0x7F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e;
        e.NPDU(c.n);
        EXPECT_EQ(e.Bytes(), c.want);
        NPDU back;
        Decoder d(e.Bytes());
        ASSERT_TRUE(d.NPDU(back));
        EXPECT_EQ(d.len(), 0u);
        EXPECT_EQ(back.ExpectingReply, c.n.ExpectingReply);
        // The short forms carry no destination, so the address and the hop count are compared
        // where bit 0x20 was written. For routed6 all six octets must return although Len said 1.
        if (c.want.size() > 2 && (c.want[1] & 0x20)) {
            ASSERT_TRUE(back.Destination);
            EXPECT_EQ(back.Destination->Adr, c.n.Destination->Adr);
            EXPECT_EQ(back.HopCount, 255);
        }
        EXPECT_EQ(back.VendorId, c.n.VendorId);
    }
}

TEST(Npdu, NetworkMessagesRead) {
    // Returns the networks named by the message and the number of octets left unread.
    auto read = [](Octets wire, NPDU& n) {
        Decoder d(wire);
        auto r = d.NPDU(n);
        EXPECT_TRUE(r) << errText(r);
        return std::make_pair(r ? *r : std::vector<Address>{}, d.len());
    };
    NPDU n1;
    auto [one, left1] = read({0x01, 0x80, 0x01, 0x00, 0x05}, n1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].Net, 5);
    NPDU n2;
    // Message type 0x01 lists networks of two octets each. Network 5 appears twice but is returned
    // once, and the order of first appearance is kept.
    auto [list, left2] = read({0x01, 0x80, 0x01, 0x00, 0x05, 0x00, 0x06, 0x00, 0x05}, n2);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Net, 5);
    EXPECT_EQ(list[1].Net, 6);
    EXPECT_EQ(n2.Source->Net, 5);
    NPDU n3;
    // Message type 0x13 returns no list; its network number, 0x002A = 42, goes into the source
    // address.
    auto [none, left3] = read({0x01, 0x80, 0x13, 0x00, 0x2A, 0x01}, n3);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(n3.Source->Net, 42);
    EXPECT_EQ(left3, 1u);  // the flag octet stays unread
    NPDU n4;
    // Control 0x08 is a source alone: network 7, one octet of address, 0x21. No hop count follows,
    // so 0x10 already belongs to the APDU.
    auto [src, left4] = read({0x01, 0x08, 0x00, 0x07, 0x01, 0x21, 0x10}, n4);  // source specifier, then APDU
    EXPECT_EQ(n4.Source->Net, 7);
    EXPECT_EQ(n4.Source->Adr, Octets{0x21});
    EXPECT_EQ(left4, 1u);
}

TEST(Apdu, HeadersAndMaxSegsApdu) {
    for (auto [service, last] : {std::pair{kReadProperty, 0x0C}, {kReadPropertyMultiple, 0x0E},
                                 {kWriteProperty, 0x0F}, {kWritePropertyMultiple, 0x10}}) {
        // A confirmed request header has four octets: PDU type, size code, invoke id and service.
        // The code 0x05 stands for 1476 octets and no stated segment count.
        Encoder e;
        ASSERT_TRUE(e.APDU({.DataType = kConfirmedRequest, .MaxApdu = 1476, .InvokeId = 7, .Service = service}));
        EXPECT_EQ(e.Bytes(), (Octets{0x00, 0x05, 0x07, static_cast<std::uint8_t>(last)}));
    }
    // The segment code is in the high four bits and the size code in the low four. A size must
    // match a known one exactly, so 1477 falls back to code 0. More than 64 segments share code 7,
    // which decodes to 65.
    EXPECT_EQ(encodeMaxSegsMaxApdu(0, 1476), 0x05);
    EXPECT_EQ(encodeMaxSegsMaxApdu(0, 1477), 0x00);
    EXPECT_EQ(encodeMaxSegsMaxApdu(64, 50), 0x60);
    EXPECT_EQ(encodeMaxSegsMaxApdu(65, 50), 0x70);
    EXPECT_EQ(encodeMaxSegsMaxApdu(2, 480), 0x13);
    EXPECT_EQ(decodeMaxSegs(0x75), 65u);
    EXPECT_EQ(decodeMaxApdu(0x75), 1476u);
    EXPECT_EQ(decodeMaxSegs(0x05), 1u);
    // The top bit is not part of the segment code: 0xF5 decodes like 0x75. An unknown size code
    // gives 0, not an error.
    EXPECT_EQ(decodeMaxSegs(0xF5), 65u);
    EXPECT_EQ(decodeMaxApdu(0x0F), 0u);

    // PDU types the encoder does not write; each gives an error that names the type.
    struct Fail {
        PDUType type;
        std::string want;
    };
    for (const auto& f : {Fail{kSimpleAck, "unknown PDU type: 32"}, Fail{kSegmentAck, "decoded Segmented"},
                          Fail{kErrorPDU, "decoded Error"}, Fail{kRejectPDU, "decoded Rejected"},
                          Fail{kAbortPDU, "decoded Aborted"}}) {
        Encoder e;
        EXPECT_EQ(errText(e.APDU({.DataType = f.type})), f.want);
    }
}

TEST(Apdu, ReadHeaders) {
    struct Case {
        std::string_view name;
        Octets wire;
        std::string err;
        // Null where the header itself is refused. It also receives the decoder, to look at what
        // is left and at its error.
        std::function<void(const APDU&, Decoder&)> check;
    };
    // The segmented bit 0x08 puts a sequence and a window octet ahead of the service. The error
    // class and code may stand bare or between an opening and a closing tag, and the closing
    // number need not match: 0x0E may end with 0x1F. For requests the remaining octets go to
    // RawData, while an acknowledgement leaves them in the decoder.
    const Case cases[] = {
        {"segmented confirmed", {0x08, 0x05, 0x01, 0x02, 0x03, 0x0C, 0xAA}, "",
         [](const APDU& a, Decoder&) {
             EXPECT_EQ(a.Sequence, 2);
             EXPECT_EQ(a.WindowNumber, 3);
             EXPECT_EQ(a.Service, 12);
             EXPECT_EQ(a.RawData, Octets{0xAA});
         }},
        {"complex ack", {0x30, 0x07, 0x0C, 0x0C}, "",
         [](const APDU& a, Decoder& d) {
             EXPECT_EQ(a.InvokeId, 7);
             EXPECT_EQ(d.len(), 1u);
         }},
        {"simple ack", {0x20, 0x07, 0x0F}, "", [](const APDU& a, Decoder&) { EXPECT_EQ(a.DataType, kSimpleAck); }},
        {"error plain", {0x50, 0x07, 0x0F, 0x91, 0x02, 0x91, 0x20}, "",
         [](const APDU& a, Decoder&) {
             EXPECT_EQ(a.InvokeId, 7);
             EXPECT_EQ(a.Service, 15);
             EXPECT_EQ(a.Error.Class, 2);
             EXPECT_EQ(a.Error.Code, 32u);
         }},
        {"error opened", {0x50, 0x07, 0x10, 0x0E, 0x91, 0x02, 0x91, 0x20, 0x0F}, "",
         [](const APDU& a, Decoder&) { EXPECT_EQ(a.Error.Code, 32u); }},
        {"error other closing", {0x50, 0x07, 0x10, 0x0E, 0x91, 0x02, 0x91, 0x20, 0x1F}, "",
         [](const APDU& a, Decoder&) { EXPECT_EQ(a.Error.Class, 2); }},
        {"error not closed", {0x50, 0x07, 0x10, 0x0E, 0x91, 0x02, 0x91, 0x20, 0x09}, "Tag should be a closing tag",
         nullptr},
        {"error truncated", {0x50, 0x07, 0x10, 0x91}, "",
         [](const APDU& a, Decoder& d) {
             EXPECT_EQ(a.Error.Class, 0);
             EXPECT_TRUE(d.Error());
         }},
        {"unconfirmed empty", {0x10, 0x08}, "", [](const APDU& a, Decoder&) { EXPECT_TRUE(a.RawData.empty()); }},
        {"segment ack", {0x40, 0x01}, "Segmented", nullptr},
        {"reject", {0x60, 0x01, 0x02}, "Rejected", nullptr},
        {"abort", {0x70, 0x01, 0x02}, "Aborted", nullptr},
        {"unknown", {0x90}, "Unknown PDU type:144", nullptr},
        {"empty", {}, "EOF", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decoder d(c.wire);
        APDU a;
        auto r = d.APDU(a);
        // The truncated error returns success here and leaves its failure in Error(), so a caller
        // has to check both.
        EXPECT_EQ(errText(r), c.err);
        if (c.check) c.check(a, d);
    }
}

// A request for one property. The defaults suit a read: no value, no array index and no priority.
PropertyData propertyData(ObjectType type, ObjectInstance instance, PropertyType prop, Value v = Null{},
                          std::uint32_t index = kArrayAll, NPDUPriority priority = 0) {
    PropertyData pd;
    pd.Object.ID = {type, instance};
    pd.Object.Properties.push_back(Property{prop, index, std::move(v), priority, {}});
    return pd;
}

TEST(Services, RequestVectors) {
    // Skips the four header octets that the confirmed requests share.
    auto body = [](const Encoder& e) { return Octets(e.Bytes().begin() + 4, e.Bytes().end()); };
    {
        Encoder e;
        ASSERT_TRUE(e.ReadProperty(1, propertyData(0, 1, 85)));
        EXPECT_EQ(e.Bytes(), (Octets{0x00, 0x05, 0x01, 0x0C, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55}));
        // An index other than kArrayAll adds context tag 2 at the end, here 0x29 0x03.
        Encoder i;
        ASSERT_TRUE(i.ReadProperty(1, propertyData(0, 1, 85, Null{}, 3)));
        EXPECT_EQ(Octets(i.Bytes().end() - 2, i.Bytes().end()), (Octets{0x29, 0x03}));
    }
    {
        // An object id has 10 bits for the type and 22 for the instance. 1024 and 4194304 are the
        // first numbers beyond these widths and would spill over if they were packed.
        Encoder e;
        EXPECT_EQ(errText(e.ReadProperty(1, propertyData(1024, 1, 85))),
                  "Object btypes is 1024 which must be less then 1023");
        Encoder p;
        EXPECT_EQ(errText(p.ReadProperty(1, propertyData(0, 1, 4194304))),
                  "Object btypes is 4194304 which must be less then 4194303");
        // Both calls use the first property, so an object without one is refused.
        Encoder none;
        PropertyData empty;
        EXPECT_FALSE(none.ReadProperty(1, empty));
        EXPECT_FALSE(none.WriteProperty(1, empty));
    }
    {
        // The value stands between the tags 0x3E and 0x3F, followed by the priority under context
        // tag 4. Object type 5 turns the Unsigned 1 into an enumeration, 0x91.
        Encoder e;
        ASSERT_TRUE(e.WriteProperty(1, propertyData(5, 1, 85, std::uint32_t{1}, kArrayAll, 8)));
        EXPECT_EQ(body(e), (Octets{0x0C, 0x01, 0x40, 0x00, 0x01, 0x19, 0x55, 0x3E, 0x91, 0x01, 0x3F, 0x49, 0x08}));
        Encoder analog;
        ASSERT_TRUE(analog.WriteProperty(1, propertyData(2, 1, 85, std::uint32_t{1}, kArrayAll, 8)));
        // Octet 8 is the value tag, after five octets of object id, two of property and the
        // opening tag. Object type 2 keeps the Unsigned, 0x21.
        EXPECT_EQ(body(analog)[8], 0x21);
    }
    {
        // Inside the opening tag 1 the numbering starts again, so the property has context tag 0
        // (0x09) here and not tag 1 as in a single read.
        MultiplePropertyData m;
        m.Objects.push_back(Object{.ID = {0, 1}, .Properties = {Property{77, kArrayAll, Null{}, 0, {}}}});
        Encoder e;
        ASSERT_TRUE(e.ReadMultipleProperty(1, m));
        EXPECT_EQ(body(e), (Octets{0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x09, 0x4D, 0x1F}));
    }
    {
        // Here the value has context tag 2 and the priority tag 3, one lower than in the single
        // write. The value tag is at octet 9, since the opening tag 1 comes before the property.
        MultiplePropertyData m;
        m.Objects.push_back(Object{.ID = {2, 3}, .Properties = {Property{85, kArrayAll, 21.5f, 1, {}}}});
        Encoder e;
        ASSERT_TRUE(e.WriteMultiProperty(1, m));
        EXPECT_EQ(body(e), (Octets{0x0C, 0x00, 0x80, 0x00, 0x03, 0x1E, 0x09, 0x55, 0x2E, 0x44, 0x41, 0xAC, 0x00,
                                   0x00, 0x2F, 0x39, 0x01, 0x1F}));
        // Binary inputs, outputs and values take the present value as an enumeration.
        for (ObjectType binary : {3, 4, 5}) {
            MultiplePropertyData b;
            b.Objects.push_back(Object{.ID = {binary, 3}, .Properties = {Property{85, kArrayAll, std::uint32_t{1}, 1, {}}}});
            Encoder eb;
            ASSERT_TRUE(eb.WriteMultiProperty(1, b));
            EXPECT_EQ(body(eb)[9], 0x91) << binary;
        }
        MultiplePropertyData bad;
        bad.Objects.push_back(Object{.ID = {2, 3}, .Properties = {Property{85, kArrayAll, Octets{1}, 1, {}}}});
        Encoder eb;
        EXPECT_EQ(errText(eb.WriteMultiProperty(1, bad)), "Unknown type Octets");
    }
    {
        Encoder e;
        ASSERT_TRUE(e.WhoIs(0, 100));
        EXPECT_EQ(e.Bytes(), (Octets{0x10, 0x08, 0x09, 0x00, 0x19, 0x64}));
        // The full instance range and a negative limit both leave the limits out, which addresses
        // all devices.
        for (auto [lo, hi] : {std::pair{0, 4194303}, {-1, 5}}) {
            Encoder n;
            n.WhoIs(lo, hi);
            EXPECT_EQ(n.Bytes(), (Octets{0x10, 0x08}));
        }
    }
    {
        IAm iam{{8, 1234}, 1476, Enumerated{3}, 15, {}};
        Encoder e;
        ASSERT_TRUE(e.IAm(iam));
        Octets want{0x10, 0x00, 0xC4, 0x02, 0x00, 0x04, 0xD2, 0x22, 0x05, 0xC4, 0x91, 0x03, 0x21, 0x0F};
        EXPECT_EQ(e.Bytes(), want);
        // The decoder's IAm reads the parameters alone, so the two header octets are skipped
        // first.
        Decoder d{std::span<const std::uint8_t>(want).subspan(2)};
        IAm back;
        ASSERT_TRUE(d.IAm(back));
        EXPECT_EQ(back.ID, iam.ID);
        EXPECT_EQ(back.MaxApdu, 1476u);
        EXPECT_EQ(back.Segmentation, Enumerated{3});
        EXPECT_EQ(back.Vendor, 15u);
    }
}

TEST(Services, SimpleRepliesRead) {
    {
        // Without context tag 2 the index is set to kArrayAll. 0x42280000 is the Real 42.
        Octets wire{0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x3E, 0x44, 0x42, 0x28, 0x00, 0x00, 0x3F};
        PropertyData pd;
        Decoder d(wire);
        ASSERT_TRUE(d.ReadProperty(pd));
        EXPECT_EQ(pd.Object.ID, (ObjectID{0, 1}));
        ASSERT_EQ(pd.Object.Properties.size(), 1u);
        EXPECT_EQ(pd.Object.Properties[0].Type, 85u);
        EXPECT_EQ(pd.Object.Properties[0].ArrayIndex, kArrayAll);
        EXPECT_EQ(*pd.Object.Properties[0].Data.As<float>(), 42.0f);
    }
    {
        // Index 0 was sent explicitly and must stay distinct from kArrayAll.
        Octets indexed{0x0C, 0x02, 0x00, 0x00, 0x01, 0x19, 0x4C, 0x29, 0x00, 0x3E, 0x21, 0x02, 0x3F};
        PropertyData pd;
        Decoder d(indexed);
        ASSERT_TRUE(d.ReadProperty(pd));
        EXPECT_EQ(pd.Object.Properties[0].ArrayIndex, 0u);
        EXPECT_EQ(*pd.Object.Properties[0].Data.As<std::uint32_t>(), 2u);
    }
    {
        // An opening tag followed at once by its closing tag is an empty list, not a Null.
        Octets empty{0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55, 0x3E, 0x3F};
        PropertyData pd;
        Decoder d(empty);
        ASSERT_TRUE(d.ReadProperty(pd));
        EXPECT_TRUE(pd.Object.Properties[0].Data.As<ValueList>()->empty());
    }
    {
        // Five octets of object id and two of property are the least a reply can hold. Six fail on
        // that count; the seven below pass it and fail on the class of the first tag.
        Octets six{0x0C, 0x00, 0x00, 0x00, 0x01, 0x19};
        PropertyData pd;
        Decoder d(six);
        EXPECT_EQ(errText(d.ReadProperty(pd)), "missing parameters");
        Octets app{0x00, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55};
        Decoder a(app);
        EXPECT_EQ(errText(a.ReadProperty(pd)), "tag 0 should be context specific. 0");
    }
    {
        // No parameters is a valid request without limits, reported as -1 for both.
        std::int32_t lo = 0, hi = 0;
        Octets nothing;
        Decoder none(nothing);
        ASSERT_TRUE(none.WhoIs(lo, hi));
        EXPECT_EQ(lo, -1);
        EXPECT_EQ(hi, -1);
        Octets bad{0x09, 0x05, 0x29, 0x09};
        Decoder d(bad);
        EXPECT_EQ(errText(d.WhoIs(lo, hi)), "Incorrect tag 2, expected 1.");
        Octets good{0x09, 0x00, 0x19, 0x64};
        Decoder g(good);
        ASSERT_TRUE(g.WhoIs(lo, hi));
        EXPECT_EQ(hi, 100);
    }
}

// A two-object acknowledgement: AI1 present value 21.5 and name "ABC", AO2
// present value 3 with array index 2.
Octets twoObjectAck() {
    // Tag 2 is the property, 3 its array index and 4 the value; 0x1F ends an object. The first
    // object takes 25 octets of the 40, a number that TruncationSweepAndMutations relies on.
    return {0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x29, 0x55, 0x4E, 0x44, 0x41, 0xAC, 0x00, 0x00, 0x4F,
            0x29, 0x4D, 0x4E, 0x74, 0x00, 0x41, 0x42, 0x43, 0x4F, 0x1F, 0x0C, 0x00, 0x40, 0x00, 0x02,
            0x1E, 0x29, 0x55, 0x39, 0x02, 0x4E, 0x21, 0x03, 0x4F, 0x1F};
}

// Puts complete property results into the list of a single object {0, 1}.
Octets wrapAck(Octets props) {
    Octets out{0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E};
    out.insert(out.end(), props.begin(), props.end());
    out.push_back(0x1F);
    return out;
}

TEST(RpmAck, Decodes) {
    MultiplePropertyData m;
    Octets wire = twoObjectAck();
    Decoder d(wire);
    // The answer carries no object count; the decoder goes on until the octets are used up.
    ASSERT_TRUE(d.ReadMultiplePropertyAck(m));
    ASSERT_EQ(m.Objects.size(), 2u);
    EXPECT_EQ(m.Objects[0].ID, (ObjectID{0, 1}));
    ASSERT_EQ(m.Objects[0].Properties.size(), 2u);
    EXPECT_EQ(*m.Objects[0].Properties[0].Data.As<float>(), 21.5f);
    EXPECT_EQ(*m.Objects[0].Properties[1].Data.As<std::string>(), "ABC");
    EXPECT_EQ(m.Objects[1].ID, (ObjectID{1, 2}));
    ASSERT_EQ(m.Objects[1].Properties.size(), 1u);
    EXPECT_EQ(m.Objects[1].Properties[0].ArrayIndex, 2u);
    EXPECT_EQ(*m.Objects[1].Properties[0].Data.As<std::uint32_t>(), 3u);
}

TEST(RpmAck, ValueShapes) {
    struct Case {
        std::string_view name;
        Octets props;  // between the opening and closing tag 1 of object AI1
        PropertyType type;
        std::string want;  // value text of the one property
    };
    // One value stands alone and several become a list. Inside a value a context tag does not tell
    // the type, so it depends on the property: tag 1 under 132 is read as the number 85, tag 2
    // under 152 as a Boolean. When a property identifier is repeated without a value, the later
    // one replaces it: 77, then 85, gives one property 85.
    const Case cases[] = {
        {"two elements", {0x29, 0x55, 0x4E, 0x44, 0x3F, 0x80, 0, 0, 0x44, 0x40, 0, 0, 0, 0x4F}, 85, "[1 2]"},
        {"empty value", {0x29, 0x55, 0x4E, 0x4F}, 85, "[]"},
        {"context mapped", {0x2A, 0x00, 0x84, 0x4E, 0x19, 0x55, 0x4F}, 132, "85"},
        {"date-time pair",
         {0x29, 0x55, 0x4E, 0x2E, 0xA4, 0x7C, 0x05, 0x0E, 0x03, 0xB4, 0x0D, 0x1E, 0x2D, 0x32, 0x2F, 0x4F}, 85,
         "&{{2024 5 14 false false false false false 3} {13 30 45 500}}"},
        {"repeated identifier", {0x29, 0x4D, 0x29, 0x55, 0x4E, 0x21, 0x07, 0x4F}, 85, "7"},
        // A context Boolean carries its value in a content octet.
        {"context boolean", {0x2A, 0x00, 0x98, 0x4E, 0x29, 0x00, 0x29, 0x01, 0x4F}, 152, "[false true]"},
        // A context Null of length 2 and an Unsigned of length 5 step over their octets.
        {"zero-read kinds", {0x29, 0x55, 0x4E, 0x02, 0xAA, 0xBB, 0x25, 0x05, 1, 2, 3, 4, 5, 0x21, 0x09, 0x4F}, 85,
         "[<null> 0 9]"},
        // The closing tag of a constructed element whose opening was passed over.
        {"nested constructed", {0x29, 0x55, 0x4E, 0x0E, 0x21, 0x01, 0x0F, 0x4F}, 85, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MultiplePropertyData m;
        Octets wire = wrapAck(c.props);
        Decoder d(wire);
        auto r = d.ReadMultiplePropertyAck(m);
        ASSERT_TRUE(r) << errText(r);
        ASSERT_EQ(m.Objects.size(), 1u);
        // Exactly one property also shows that the decoder found the end of the value; a wrong
        // step over some content would end it elsewhere.
        ASSERT_EQ(m.Objects[0].Properties.size(), 1u);
        EXPECT_EQ(m.Objects[0].Properties[0].Type, c.type);
        EXPECT_EQ(ValueText(m.Objects[0].Properties[0].Data), c.want);
    }
}

TEST(RpmAck, Failures) {
    struct Case {
        std::string_view name;
        Octets wire;
        std::string err;
        // Objects are added once they are complete, so those ahead of the failing one stay in the
        // result and the failing one is left out.
        std::size_t objects;  // completed before the failure
    };
    Octets accessError = wrapAck({0x29, 0x55, 0x5E, 0x91, 0x01, 0x91, 0x1F, 0x5F});
    Octets afterGood = twoObjectAck();
    afterGood.insert(afterGood.end(), accessError.begin(), accessError.end());
    // In "value not opened" the number 4 does match, but 0x44 is an application tag and not an
    // opening one, so the text names the same number twice.
    const Case cases[] = {
        {"access error", accessError, "class 1 code 31", 0},
        {"access error after two objects", afterGood, "class 1 code 31", 2},
        {"access error of unknown type", wrapAck({0x29, 0x55, 0x5E, 0x44, 0, 0, 0, 0, 0x91, 0x1F, 0x5F}),
         "receive bacnet error of unknown type", 0},
        {"application tag first", {0x00, 0x01}, "Tag should be a context tag", 0},
        {"object id as application", {0xC4, 0x00, 0x00, 0x00, 0x01}, "Incorrect tag 12, expected 0.", 0},
        {"tag 1 first", {0x19, 0x01}, "Incorrect tag 1, expected 0.", 0},
        {"empty results", {0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x1F}, "Incorrect tag 1, expected 2.", 0},
        {"no opening", {0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x01}, "Tag should be a opening tag", 0},
        {"value not opened", wrapAck({0x29, 0x55, 0x44}), "Incorrect tag 4, expected 4.", 0},
        {"cut in a value", {0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x29, 0x55, 0x4E, 0x44, 0x41}, "unexpected EOF", 0},
        {"unsupported tag", wrapAck({0x29, 0x55, 0x4E, 0xD1, 0x00, 0x4F}), "Unsupported tag: 13", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MultiplePropertyData m;
        Decoder d(c.wire);
        EXPECT_EQ(errText(d.ReadMultiplePropertyAck(m)), c.err);
        // Unlike the truncated Error header, these failures are found both in the result and in
        // the decoder.
        EXPECT_EQ(errText(d.Error()), c.err);
        EXPECT_EQ(m.Objects.size(), c.objects);
    }

    // Kept per property, an access error fails only its own property.
    MultiplePropertyData kept;
    // The property after the failed one is read as usual, so the decoder has to consume the error
    // up to its closing tag 0x5F.
    Octets mixed = wrapAck({0x29, 0x55, 0x5E, 0x91, 0x01, 0x91, 0x1F, 0x5F, 0x29, 0x4D, 0x4E, 0x71, 0x00, 0x4F});
    Decoder d(mixed);
    ASSERT_TRUE(d.ReadMultiplePropertyAck(kept, true));
    ASSERT_EQ(kept.Objects.at(0).Properties.size(), 2u);
    EXPECT_EQ(kept.Objects[0].Properties[0].AccessError, (PropertyAccessError{1, 31}));
    EXPECT_FALSE(kept.Objects[0].Properties[1].AccessError);
    EXPECT_EQ(*kept.Objects[0].Properties[1].Data.As<std::string>(), "");
}

// Every prefix of a valid answer and bounded random changes of it end without
// a crash or a hang (under the sanitizers) and never report more objects than
// the answer holds.
TEST(RpmAck, TruncationSweepAndMutations) {
    const Octets full = twoObjectAck();
    for (std::size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE(n);
        MultiplePropertyData m;
        Decoder d{std::span<const std::uint8_t>(full).first(n)};
        auto r = d.ReadMultiplePropertyAck(m);
        if (r) {
            // No octets at all is an answer without objects, and 25 octets are the first object to
            // its closing tag.
            EXPECT_TRUE(n == 0 || n == 25);
        }  // only the end of the first object is a whole answer
        // The second object is complete at octet 40, which the sweep stops short of.
        EXPECT_LE(m.Objects.size(), 1u);
    }
    // The fixed seed gives the same changes in each run, so a failure can be repeated.
    std::mt19937 rng(17);
    for (int i = 0; i < 20000; ++i) {
        Octets w = full;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < edits; ++k) {
            // Replaces, inserts or removes one octet. At most four edits start from 40 octets, so
            // at least 36 remain and the modulus is never zero.
            switch (rng() % 3) {
                case 0: w[rng() % w.size()] = static_cast<std::uint8_t>(rng()); break;
                case 1: w.insert(w.begin() + static_cast<long>(rng() % w.size()), static_cast<std::uint8_t>(rng())); break;
                default:
                    if (w.size() > 1) w.erase(w.begin() + static_cast<long>(rng() % w.size()));
            }
        }
        MultiplePropertyData m;
        Decoder d(w);
        // Alternates between failing on access errors and keeping them. The result is ignored, as
        // changed octets may still form a valid answer.
        d.ReadMultiplePropertyAck(m, i % 2 == 0);
        // An object needs at least five octets for its id, so 40 octets can hold no more than 8.
        EXPECT_LE(m.Objects.size(), w.size() / 5);
    }
}

}  // namespace
