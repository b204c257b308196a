/*
 * Pins down the BACnet value types and their text forms: addresses, devices, bit strings, name
 * lookups, value printing and the JSON form of an object map. The tests build values directly and
 * need no network or shared fixture. Many expectations fix edge behaviour that callers may depend
 * on, such as what an unknown name or number gives and what an out-of-range index does. The name
 * tables tested on their own also feed the printed object IDs, the property dump and the JSON
 * keys.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/bacnet/btypes/btypes.h"
#include "internal/bacnet/btypes/names.h"

namespace {

using namespace ranvex::internal::bacnet;
using namespace ranvex::internal::bacnet::btypes;

TEST(Address, BroadcastTestsAndLength) {
    Address a;
    a.Net = 0xFFFF;
    a.MacLen = 6;
    // The two tests do not exclude each other: this address, with network 0xFFFF and a six-octet
    // MAC length, passes both.
    EXPECT_TRUE(a.IsBroadcast());
    EXPECT_TRUE(a.IsUnicast());
    EXPECT_TRUE(Address{}.IsBroadcast());
    Address remote;
    remote.Net = 5;
    remote.MacLen = 6;
    EXPECT_TRUE(remote.IsSubBroadcast());
    EXPECT_FALSE(Address{}.IsSubBroadcast());

    Address withAdr;
    withAdr.Len = 9;
    withAdr.Adr = {1, 2, 3, 4, 5, 6};
    withAdr.SetLength();
    EXPECT_EQ(withAdr.Len, 1);
    Address noAdr;
    noAdr.Len = 7;
    // With no octets in Adr, SetLength leaves Len as it was instead of setting it to 0.
    noAdr.SetLength();
    EXPECT_EQ(noAdr.Len, 7);

    Address b;
    b.Mac = {1, 2, 3, 4, 5, 6};
    // MacLen was never set here, so the 6 comes from the size of Mac. Switching broadcast on puts
    // the length at 0, and a default address, which has no MAC, counts as broadcast as well.
    b.SetBroadcast(false);
    EXPECT_EQ(b.MacLen, 6);
    b.SetBroadcast(true);
    EXPECT_EQ(b.MacLen, 0);
}

TEST(Address, UDPAddrNeedsSixOctets) {
    Address a;
    // The first four octets are the IP and the last two the port, high octet first: 0xBA * 256 +
    // 0xC0 = 47616 + 192 = 47808.
    a.Mac = {192, 168, 1, 20, 0xBA, 0xC0};
    auto ep = a.UDPAddr();
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->ip, (std::array<std::uint8_t, 4>{192, 168, 1, 20}));
    EXPECT_EQ(ep->port, 47808);
    // Exactly six octets are needed. Seven are refused like none or four, and the message gives
    // the count found.
    for (std::size_t n : {0u, 4u, 7u}) {
        Address bad;
        bad.Mac.assign(n, 1);
        auto r = bad.UDPAddr();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "mac is too short at " + std::to_string(n));
    }
}

TEST(Device, CheckADPUAndObjects) {
    Device d;
    auto r = d.CheckADPU();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "device.CheckADPU() incorrect ADPU size: 0");
    d.MaxApdu = 480;
    EXPECT_TRUE(d.CheckADPU());

    for (ObjectInstance i : {1u, 2u, 3u}) d.Objects[0][i] = Object{.ID = {0, i}};
    for (ObjectInstance i : {1u, 2u}) d.Objects[5][i] = Object{.ID = {5, i}};
    // Len counts instances over all types, 3 + 2 = 5, and not the two types that form the outer
    // keys.
    EXPECT_EQ(Len(d.Objects), 5u);
    EXPECT_EQ(d.ObjectSlice().size(), 5u);
}

TEST(BitString, AccessorsStayInsideTheOctets) {
    // A bit string holds at most 15 octets, so asking for 20 is cut down without an error.
    EXPECT_EQ(NewBitString(20)->Value.size(), 15u);

    auto b = NewBitString(2);
    // Bits are numbered from the lowest of each octet: bit 9 is octet 9 / 8 = 1 and mask 1 << (9 %
    // 8) = 0x02. Setting it also raises BitUsed to 10, one past the highest bit set.
    b->SetBit(9, true);
    EXPECT_EQ(b->Value[1], 0x02);
    EXPECT_EQ(b->BitUsed, 10);
    EXPECT_TRUE(b->Bit(9));
    EXPECT_FALSE(b->Bit(20));  // beyond the two octets
    b->SetBit(20, true);       // changes nothing
    EXPECT_EQ(b->BitUsed, 10);
    // Bit 120 is the first beyond even the largest string, as 15 * 8 = 120.
    b->SetBit(120, true);
    EXPECT_EQ(b->BitUsed, 10);
    // SetByte tells the caller that the index is out of range, whereas SetBit ignores it and Byte
    // reads 0.
    EXPECT_FALSE(b->SetByte(2, 0xFF));
    EXPECT_TRUE(b->SetByte(0, 0x01));
    EXPECT_EQ(b->Byte(0), 0x01);
    EXPECT_EQ(b->Byte(15), 0);

    // The arguments are octets and unused bits in the last one: 2 * 8 - 3 = 13 bits used.
    b->SetBitsUsed(2, 3);
    EXPECT_EQ(b->BitUsed, 13);
    b->BitUsed = 9;
    // A partly used octet counts as a whole one, so 9 bits take 2 octets. The capacity checked
    // below follows the octets held and stays 16 whatever BitUsed says.
    EXPECT_EQ(b->BytesUsed(), 2);
    b->BitUsed = 0;
    EXPECT_EQ(b->BytesUsed(), 0);
    EXPECT_EQ(b->BitsCapacity(), 16);
}

TEST(Names, LookupsAndFallbacks) {
    EXPECT_EQ(GetType("AnalogValue"), 2);
    // Names are matched by case, and an unknown one gives 0. That is also the number of
    // AnalogInput, so the result alone does not show that a lookup failed.
    EXPECT_EQ(GetType("analogValue"), 0);
    EXPECT_EQ(GetType("CharacterString"), 40);
    EXPECT_EQ(GetProperty("Units"), 117u);
    // Equal sizes show that no row of the table is lost in the lookup by name.
    EXPECT_EQ(PropertyLookupNames().size(), std::size(kPropertyNames));

    EXPECT_EQ(ObjectIDText({2, 7}), "Instance: 7 Type: AnalogValue");
    EXPECT_EQ(ObjectIDText({300, 1}), "Instance: 1 Type: Unknown (300)");
    // The printed name need not be the lookup name: GetProperty knows 117 as "Units". A property
    // without a name, like 62, prints without its number.
    EXPECT_EQ(String(117), "PropUnits (117)");
    EXPECT_EQ(String(85), "Present Value (85)");
    EXPECT_EQ(String(62), "Unknown");
    EXPECT_EQ(ServiceConfirmedText(12), "Unknown 12");

    EXPECT_EQ(bacerr::ErrorClassText(6), "VTError");
    EXPECT_EQ(bacerr::ErrorClassText(9), "ErrorClass(9)");
    EXPECT_EQ(bacerr::ErrorCodeText(0), "Other");
    EXPECT_EQ(bacerr::ErrorCodeText(31), "UnknownObject");
    EXPECT_EQ(bacerr::ErrorCodeText(32), "UnknownProperty");
    // The code table has a gap at 33 and ends at 136; both the gap and the first number past the
    // end fall back to the numbered form.
    EXPECT_EQ(bacerr::ErrorCodeText(33), "ErrorCode(33)");
    EXPECT_EQ(bacerr::ErrorCodeText(34), "UnknownVtClass");
    EXPECT_EQ(bacerr::ErrorCodeText(114), "SecurityErrorCode");
    EXPECT_EQ(bacerr::ErrorCodeText(136), "AbortSecurityError");
    EXPECT_EQ(bacerr::ErrorCodeText(137), "ErrorCode(137)");
    EXPECT_EQ(ndpu::NetworkMessageTypeText(19), "NetworkIs");
    EXPECT_EQ(ndpu::NetworkMessageTypeText(2), "NetworkMessageType(2)");
}

TEST(ValueText, EveryKind) {
    auto bits = NewBitString(1);
    bits->SetBit(0, true);
    // Setting bits 0 and 2 makes three bits used, so bit 1 is printed as false between them.
    bits->SetBit(2, true);
    auto dt = std::make_shared<DataTime>();
    // DataTime has both Date and Time as bases, and each cast assigns just that part.
    static_cast<Date&>(*dt) = Date{.Year = 2024, .Month = 5, .Day = 14, .DayOfWeek = 3};
    static_cast<Time&>(*dt) = Time{13, 30, 45, 500};
    struct Case {
        std::string_view name;
        Value v;
        std::string want;
    };
    // Numbers print with the fewest digits that read back in their own width, so a third has 8
    // digits as a float and 16 as a double. Floats use an exponent at 0.00001 and 1500000 but not
    // at 0.0001 or 999999.5. A bit string prints only its used bits, so a new one of two octets is
    // empty. The date and time pair is held by pointer, which shows as the leading &.
    const Case cases[] = {
        {"null", Null{}, "<null>"},
        {"bool", true, "true"},
        {"unsigned", std::uint32_t{4294967295u}, "4294967295"},
        {"signed", std::int32_t{-12}, "-12"},
        {"enumerated", Enumerated{3}, "3"},
        {"real", 21.5f, "21.5"},
        {"real exp", 1500000.0f, "1.5e+06"},
        {"real small", 0.00001f, "1e-05"},
        {"real plain low", 0.0001f, "0.0001"},
        {"real plain high", 999999.5f, "999999.5"},
        {"real width", 0.1f, "0.1"},
        {"double width", 0.1, "0.1"},
        {"double digits", 1.0 / 3, "0.3333333333333333"},
        {"real digits", 1.0f / 3, "0.33333334"},
        {"double big", 1e21, "1e+21"},
        {"double neg zero", -0.0, "-0"},
        {"nan", std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {"inf", std::numeric_limits<float>::infinity(), "+Inf"},
        {"-inf", -std::numeric_limits<double>::infinity(), "-Inf"},
        {"text", std::string("ABC"), "ABC"},
        {"octets", Octets{1, 2, 255}, "[1 2 255]"},
        {"bits", bits, "[true,false,true]"},
        {"no bits", NewBitString(2), "[]"},
        {"object id", ObjectID{2, 7}, "Instance: 7 Type: AnalogValue"},
        {"date", Date{.Year = 2024, .Month = 5, .Day = 14, .DayOfWeek = 3},
         "{2024 5 14 false false false false false 3}"},
        {"time", Time{13, 30, 45, 500}, "{13 30 45 500}"},
        {"datetime", dt, "&{{2024 5 14 false false false false false 3} {13 30 45 500}}"},
        {"list", ValueList{1.0f, 2.0f, std::string("x")}, "[1 2 x]"},
        {"empty list", ValueList{}, "[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ValueText(c.v), c.want);
    }
}

TEST(ValueText, MultiplePropertyDataDump) {
    MultiplePropertyData m;
    Object o;
    o.ID = {0, 1};
    // kArrayAll gets no name of its own in the dump and appears as 4294967295. An enumerated value
    // likewise prints as its bare number.
    o.Properties.push_back(Property{85, kArrayAll, 21.5f, 0, {}});
    o.Properties.push_back(Property{117, 2, Enumerated{62}, 0, {}});
    m.Objects.push_back(o);
    EXPECT_EQ(MultiplePropertyDataText(m),
              "Instance: 1 Type: AnalogInput\n"
              "    Present Value (85)[4294967295]: 21.5\n"
              "    PropUnits (117)[2]: 62\n"
              "\n");
}

TEST(ObjectMapJSON, SortedKeysAndUnknownTypesReadAsZero) {
    ObjectMap m;
    m[300][1] = Object{.Name = "odd", .ID = {300, 1}};
    m[2][10] = Object{.Name = "ten", .ID = {2, 10}, .Properties = {Property{85, kArrayAll, 1.5f, 0, {}}}};
    m[2][9] = Object{.Name = "nine", .ID = {2, 9}};
    auto text = ObjectMapToJSON(m);
    EXPECT_LT(text.find("\"AnalogValue\""), text.find("\"Unknown (300)\""));
    // Instance numbers are JSON keys and sort as text, which puts "10" before "9".
    EXPECT_LT(text.find("\"10\""), text.find("\"9\""));
    EXPECT_EQ(text.find("Properties"), text.rfind("Properties"));  // only the object that has some

    ObjectMap back;
    // The map is filled beforehand to show that reading merges: an instance found in the text
    // replaces its entry, and the others stay.
    back[0][1] = Object{.Name = "kept"};
    back[0][77] = Object{.Name = "stays"};
    ASSERT_TRUE(ObjectMapFromJSON(text, back));
    EXPECT_EQ(back[0][1].Name, "odd");  // type 300 lands under type 0 and replaces
    EXPECT_EQ(back[0][77].Name, "stays");
    EXPECT_EQ(back[2][10].Properties.at(0).Type, 85u);
    // The four are instances 1 and 77 under type 0, and 9 and 10 under type 2.
    EXPECT_EQ(Len(back), 4u);

    ObjectMap untouched;
    // Text that breaks off fails without leaving a partly filled map; not even the type key
    // already read is entered.
    EXPECT_FALSE(ObjectMapFromJSON("{\"AnalogValue\": {", untouched));
    EXPECT_TRUE(untouched.empty());
}

}  // namespace
