// Checks the stack against Wireshark's own BACnet dissectors: its value strings
// for our name tables, and its reading of datagrams we encode.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "internal/bacnet/btypes/names.h"
#include "internal/bacnet/encoding/encoding.h"
#include "support/peer.h"

namespace {

using namespace ranvex::internal::bacnet;
using namespace ranvex::internal::bacnet::btypes;
using namespace ranvex::internal::bacnet::encoding;

// Collects what a shell command prints to standard output. A failed popen gives an empty string
// and the exit status from pclose is dropped, so callers must judge success by the text they get.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Both tools have to be on the PATH: the second lookup runs only if the first succeeds, and the
// combined status is 0 only when both do.
bool haveTools() { return std::system("command -v tshark >/dev/null && command -v text2pcap >/dev/null") == 0; }

// Reduces a name to lower-case letters and digits, so spellings that differ only in case or
// punctuation compare equal: "analog-input" and "AnalogInput" both become "analoginput". The cast
// to unsigned char is needed because isalnum and tolower are undefined for negative char values.
std::string norm(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(c));
    }
    return out;
}

// field name -> number -> value string, from `tshark -G values`.
std::map<std::string, std::map<std::uint32_t, std::string>> valueStrings() {
    std::map<std::string, std::map<std::uint32_t, std::string>> out;
    std::istringstream in(run("tshark -G values 2>/dev/null"));
    std::string line;
    while (std::getline(in, line)) {
        // Keeps value-string rows of the bacapp dissector only. Such a row has four tab-separated
        // parts: the letter V, the field name, the number and the text.
        if (!line.starts_with("V\tbacapp.")) continue;
        std::istringstream f(line);
        std::string v, field, number, text;
        std::getline(f, v, '\t');
        std::getline(f, field, '\t');
        std::getline(f, number, '\t');
        // Read without a delimiter, so the text runs to the end of the line, spaces included.
        std::getline(f, text);
        out[field][static_cast<std::uint32_t>(std::stoul(number))] = text;
    }
    return out;
}

TEST(Tshark, NameTablesMatchTheDissectorsValueStrings) {
    RANVEX_REQUIRE_PEER(haveTools()) << "tshark or text2pcap missing";
    auto vs = valueStrings();
    // operator[] creates an empty map for a field tshark did not list. Stopping here gives one
    // clear failure, where the loop below would throw from at() on its first name.
    ASSERT_FALSE(vs["bacapp.objectType"].empty());

    // Where our names are written apart from the standard's words on purpose.
    const std::map<std::uint32_t, std::string_view> objectExceptions = {{40, "characterstring-value"}};
    for (const auto& e : kObjectTypeNames) {
        SCOPED_TRACE(std::string(e.name));
        // at() throws when the dissector has no string for one of our numbers, so an entry unknown
        // to Wireshark fails the test and is not skipped.
        auto want = vs["bacapp.objectType"].at(e.number);
        if (objectExceptions.contains(e.number)) {
            EXPECT_EQ(want, objectExceptions.at(e.number));
        } else {
            EXPECT_EQ(norm(want), norm(e.name));
        }
    }
    for (const auto& e : kPropertyNames) {
        SCOPED_TRACE(std::string(e.lookup));
        auto want = vs["bacapp.property_identifier"].at(e.number);
        // Properties 8 and 78 are pinned to the dissector's literal text and our lookup name is
        // not compared for them. All other properties must agree once case and punctuation are
        // removed.
        if (e.number == 8) {
            EXPECT_EQ(want, "all");
        } else if (e.number == 78) {
            EXPECT_EQ(want, "object-property-reference");
        } else {
            EXPECT_EQ(norm(want), norm(e.lookup));
        }
        // The display and lookup names of one entry must also agree with each other, except for 8
        // and 117, which are exempt.
        if (e.number != 8 && e.number != 117) {
            EXPECT_EQ(norm(e.display), norm(e.lookup));
        }
    }
    // The loop index serves as the class number, so the name table has to run from 0 without gaps.
    // Our texts carry a trailing "Error" that the dissector's lack, so "error" is appended to its
    // string before comparing.
    for (std::uint32_t c = 0; c < std::size(bacerr::kErrorClassNames); ++c) {
        auto ours = norm(bacerr::ErrorClassText(static_cast<bacerr::ErrorClass>(c)));
        EXPECT_EQ(norm(vs["bacapp.error_class"].at(c)) + "error", ours) << c;
    }
    // Walks the codes 0 to 136, leaving out 33. Code 114 is spelled differently on the two sides,
    // so each spelling is checked literally; the rest are compared after norm().
    for (std::uint32_t c = 0; c <= 136; ++c) {
        if (c == 33) continue;
        SCOPED_TRACE(c);
        auto ours = bacerr::ErrorCodeText(c);
        if (c == 114) {
            EXPECT_EQ(ours, "SecurityErrorCode");
            EXPECT_EQ(vs["bacapp.error_code"].at(c), "security-error");
        } else {
            EXPECT_EQ(norm(vs["bacapp.error_code"].at(c)), norm(ours));
        }
    }
}

constexpr int kPort = 47809;  // not the well-known port, so the decode-as rule is what applies

// Encodes the NPDU and APDU into a separate buffer first, because the BVLC header in front of them
// has to state the total length. An encoder error is reported with EXPECT, since ASSERT cannot be
// used in a function that returns a value.
Octets frame(BacFunc function, const NPDU& npdu, const std::function<void(Encoder&)>& apdu) {
    Encoder body;
    body.NPDU(npdu);
    apdu(body);
    EXPECT_FALSE(body.Error());
    Encoder e;
    // The BVLC length counts its own four octets: type, function and a two-octet length. A
    // two-octet NPDU with a seven-octet APDU, as in the "error pdu" case, gives 9 + 4 = 13.
    e.BVLC({kBVLCTypeIP, function, static_cast<std::uint16_t>(body.Bytes().size() + 4), body.Bytes()});
    return e.Bytes();
}

// Wraps APDU octets written by hand in the same headers as encoded ones, so both kinds of datagram
// take the same way through tshark.
Octets raw(BacFunc function, const NPDU& npdu, const Octets& apdu) {
    return frame(function, npdu, [&](Encoder& e) { e.writeBytes(apdu); });
}

// The order here is the column order of tshark's output: the names become -e options in this order
// and the columns are matched back by index. A field named in a case's want must be listed here,
// or it reads as empty and the comparison fails.
const std::vector<std::string> kFields = {
    "_ws.malformed",          "_ws.expert.severity",        "bvlc.function",       "bacnet.control_expect",
    "bacnet.dnet",            "bacnet.hopc",                "bacapp.type",         "bacapp.confirmed_service",
    "bacapp.unconfirmed_service", "bacapp.invoke_id",       "bacapp.objectType",   "bacapp.instance_number",
    "bacapp.property_identifier", "bacapp.present_value.real",
    "bacapp.present_value.enum_index", "bacapp.present_value.char_string", "bacapp.error_class",
    "bacapp.error_code",      "bacapp.vendor_identifier",
};

// One datagram and the fields it must show. Fields left out of want are not compared, apart from
// the malformed mark and the expert severity, which are checked for each case.
struct Datagram {
    std::string name;
    Octets bytes;
    std::map<std::string, std::string> want;  // field -> all occurrences, comma-joined
};

TEST(Tshark, DatagramsDecodeCleanly) {
    RANVEX_REQUIRE_PEER(haveTools()) << "tshark or text2pcap missing";
    NPDU confirmed{.Version = 1, .ExpectingReply = true};
    NPDU plain{.Version = 1};
    Address routed;
    routed.Net = 5;
    routed.Len = 1;
    routed.Adr = {7};
    Address global;
    // 0xFFFF is BACnet's global broadcast network number; the dissector prints it as 65535.
    global.Net = 0xFFFF;

    std::vector<Datagram> cases;
    {
        PropertyData pd;
        pd.Object.ID = {8, 1234};
        pd.Object.Properties.push_back(Property{62, kArrayAll, {}, 0, {}});
        cases.push_back({"read property", frame(kUnicastNPDU, confirmed, [&](Encoder& e) { e.ReadProperty(3, pd); }),
                         {{"bacapp.confirmed_service", "12"},
                          {"bacapp.invoke_id", "3"},
                          {"bacapp.objectType", "8"},
                          {"bacapp.instance_number", "1234"},
                          {"bacapp.property_identifier", "62"},
                          {"bacnet.control_expect", "1"}}});
    }
    {
        PropertyData pd;
        pd.Object.ID = {5, 1};
        // The value is a plain 32-bit integer, yet the case expects it under enum_index. This
        // checks that it goes out as an enumerated value for this object type, not as an unsigned
        // one.
        pd.Object.Properties.push_back(Property{85, kArrayAll, std::uint32_t{1}, 8, {}});
        cases.push_back({"write property binary",
                         frame(kUnicastNPDU, confirmed, [&](Encoder& e) { e.WriteProperty(4, pd); }),
                         {{"bacapp.confirmed_service", "15"}, {"bacapp.present_value.enum_index", "1"}}});
    }
    {
        MultiplePropertyData m;
        m.Objects.push_back(Object{.ID = {0, 1}, .Properties = {Property{85, kArrayAll, {}, 0, {}}, Property{77, kArrayAll, {}, 0, {}}}});
        // 4194303 is 2^22 - 1, the largest number the 22-bit instance field can hold. An instance
        // that spilled into the type bits would change the expected "0,3" and "1,4194303".
        m.Objects.push_back(Object{.ID = {3, 4194303}, .Properties = {Property{87, 16, {}, 0, {}}}});
        cases.push_back({"read property multiple",
                         frame(kUnicastNPDU, confirmed, [&](Encoder& e) { e.ReadMultipleProperty(200, m); }),
                         {{"bacapp.confirmed_service", "14"},
                          {"bacapp.invoke_id", "200"},
                          {"bacapp.objectType", "0,3"},
                          {"bacapp.instance_number", "1,4194303"},
                          {"bacapp.property_identifier", "85,77,87"}}});
    }
    {
        MultiplePropertyData m;
        m.Objects.push_back(Object{.ID = {2, 3}, .Properties = {Property{85, kArrayAll, 21.5f, 1, {}}}});
        m.Objects.push_back(Object{.ID = {4, 9}, .Properties = {Property{85, kArrayAll, std::uint32_t{1}, 1, {}}}});
        // The accented letter takes two octets in UTF-8, so this catches a string length counted
        // in characters instead of octets.
        m.Objects.push_back(Object{.ID = {40, 1}, .Properties = {Property{85, kArrayAll, std::string("héllo"), 1, {}}}});
        cases.push_back({"write property multiple",
                         frame(kUnicastNPDU, confirmed, [&](Encoder& e) { e.WriteMultiProperty(5, m); }),
                         {{"bacapp.confirmed_service", "16"},
                          {"bacapp.present_value.real", "21.5"},
                          {"bacapp.present_value.enum_index", "1"},
                          {"bacapp.present_value.char_string", "héllo"}}});
    }
    cases.push_back({"routed who-is", frame(kBroadcastNPDU, NPDU{.Version = 1, .Destination = global, .HopCount = 255},
                                            [](Encoder& e) { e.WhoIs(0, 100); }),
                     {{"bvlc.function", "0x0b"}, {"bacnet.dnet", "65535"}, {"bacnet.hopc", "255"},
                      {"bacapp.unconfirmed_service", "8"}}});
    cases.push_back({"i-am",
                     frame(kUnicastNPDU, plain, [](Encoder& e) { e.IAm({{8, 1234}, 1476, Enumerated{3}, 15, {}}); }),
                     {{"bacapp.unconfirmed_service", "0"}, {"bacapp.instance_number", "1234"},
                      {"bacapp.vendor_identifier", "15"}}});
    cases.push_back({"remote station request",
                     frame(kUnicastNPDU, NPDU{.Version = 1, .Destination = routed, .ExpectingReply = true, .HopCount = 255},
                           [](Encoder& e) {
                               PropertyData pd;
                               pd.Object.ID = {0, 1};
                               pd.Object.Properties.push_back(Property{85, kArrayAll, {}, 0, {}});
                               e.ReadProperty(9, pd);
                           }),
                     {{"bacnet.dnet", "5"}, {"bacapp.confirmed_service", "12"}}});
    // Replies the decoder tests rely on: the dissector must read them the same way.
    Octets ack{0x30, 0x0E, 0x0E, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E, 0x29, 0x55, 0x4E, 0x44, 0x41, 0xAC, 0x00,
               0x00, 0x4F, 0x29, 0x4D, 0x4E, 0x74, 0x00, 0x41, 0x42, 0x43, 0x4F, 0x1F, 0x0C, 0x00, 0x40, 0x00,
               0x02, 0x1E, 0x29, 0x55, 0x39, 0x02, 0x4E, 0x21, 0x03, 0x4F, 0x1F};
    // The octets 41 AC 00 00 are the float 21.5. The second object identifier is 0x00400002:
    // shifted right by 22 it gives type 1, and the low bits give instance 2. Its value is an
    // unsigned 3, so only one number shows up in the real column.
    cases.push_back({"rpm acknowledgement", raw(kUnicastNPDU, plain, ack),
                     {{"bacapp.type", "3"}, {"bacapp.confirmed_service", "14"}, {"bacapp.objectType", "0,1"},
                      {"bacapp.property_identifier", "85,77,85"}, {"bacapp.present_value.real", "21.5"}}});
    // The high half of 0x50 is PDU type 5. Each 0x91 introduces a one-octet enumerated value:
    // class 2, then code 0x20, which tshark prints as 32.
    cases.push_back({"error pdu", raw(kUnicastNPDU, plain, {0x50, 0x07, 0x0F, 0x91, 0x02, 0x91, 0x20}),
                     {{"bacapp.type", "5"}, {"bacapp.error_class", "2"}, {"bacapp.error_code", "32"}}});

    // The process id keeps test runs going on at the same time out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("bacnet-tshark-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        // The stream lives in its own block so that it is flushed and closed before text2pcap
        // opens the file.
        std::ofstream hex(dir / "in.txt");
        for (const auto& c : cases) {
            char buf[32];
            for (std::size_t i = 0; i < c.bytes.size(); ++i) {
                // text2pcap starts a new packet whenever the offset returns to zero. Counting from
                // 0 for each case therefore yields one packet per case, in the order of cases;
                // within a case, the 17th octet starts a new row at 000010.
                if (i % 16 == 0) {
                    std::snprintf(buf, sizeof buf, "%06zx", i);
                    hex << (i ? "\n" : "") << buf;
                }
                std::snprintf(buf, sizeof buf, " %02x", c.bytes[i]);
                hex << buf;
            }
            hex << "\n";
        }
    }
    std::string pcap = (dir / "out.pcap").string();
    ASSERT_EQ(std::system(("text2pcap -q -4 127.0.0.1,127.0.0.2 -u " + std::to_string(kPort) + "," +
                           std::to_string(kPort) + " " + (dir / "in.txt").string() + " " + pcap)
                              .c_str()),
              0);
    // Prints one row per packet, with '|' between fields and commas between repeated values of one
    // field. The -d rule makes tshark read this port as BVLC.
    std::string cmd = "tshark -r " + pcap + " -d udp.port==" + std::to_string(kPort) +
                      ",bvlc -T fields -E separator='|' -E occurrence=a -E aggregator=, -E quote=n";
    for (const auto& f : kFields) cmd += " -e " + f;
    std::string text = run(cmd + " 2>/dev/null");
    std::istringstream out(text);
    std::filesystem::remove_all(dir);

    std::string line;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows and cases are paired by position alone. If a row is missing, the command and its
        // whole output go into the message.
        ASSERT_TRUE(std::getline(out, line)) << cmd << "\n" << text;
        std::vector<std::string> cols;
        std::size_t start = 0;
        // Split by hand because an empty last column must be kept: "a||" gives three columns,
        // while getline with a delimiter would give two. On the last column the length computed
        // from npos exceeds what is left, and substr stops at the end of the line.
        while (true) {
            auto bar = line.find('|', start);
            cols.push_back(line.substr(start, bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        ASSERT_EQ(cols.size(), kFields.size()) << line;
        std::map<std::string, std::string> got;
        for (std::size_t i = 0; i < kFields.size(); ++i) got[kFields[i]] = cols[i];
        EXPECT_EQ(got["_ws.malformed"], "");
        // The column may hold several severities joined by commas, so the number is searched for,
        // not compared. Notes of lower severity are let through.
        EXPECT_EQ(got["_ws.expert.severity"].find("8388608"), std::string::npos) << line;  // no error-level note
        for (const auto& [field, want] : c.want) EXPECT_EQ(got[field], want) << field;
    }
}

}  // namespace
