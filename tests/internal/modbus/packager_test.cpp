/*
 * Tests the RTU, ASCII and TCP packagers on literal frames and then on generated ones. Encode
 * turns a unit into a frame, Verify compares a response with its request, and Decode extracts
 * function code and data after checking the frame's own integrity. Verify and Decode detect
 * different faults, so a response has to pass both before its content can be relied on. The TCP
 * packager also keeps a transaction counter, which makes its output depend on how many frames the
 * same object has encoded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "internal/modbus/ascii_packager.h"
#include "internal/modbus/crc.h"
#include "internal/modbus/rtu_packager.h"
#include "internal/modbus/tcp_packager.h"

namespace {

using namespace ranvex::internal::modbus;

Bytes text(std::string_view s) { return {s.begin(), s.end()}; }

// A frame check that must fail with exactly this text.
struct FailCase {
    std::string_view name;
    Bytes request;
    Bytes response;
    std::string want;
};

TEST(RtuPackager, CrcCheckValueAndEncode) {
    // 0x4B37 is the standard check value of the Modbus CRC for these nine digits.
    EXPECT_EQ(Crc16(text("123456789")), 0x4B37);

    rtuPackager p;
    auto frame = p.Encode({1, 3, {0x00, 0x00, 0x00, 0x0A}});
    ASSERT_TRUE(frame);
    // The CRC goes out low byte first, so the trailer 0xC5, 0xCD stands for 0xCDC5.
    EXPECT_EQ(*frame, (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD}));

    // Slave, function and CRC take four bytes, so 252 data bytes fill the 256-byte limit and 253
    // give 257.
    auto full = p.Encode({1, 16, Bytes(252, 0)});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 256u);
    auto over = p.Encode({1, 16, Bytes(253, 0)});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "modbus: length of data '257' must not be bigger than '256'");
}

TEST(RtuPackager, VerifyAndDecode) {
    rtuPackager p;
    const Bytes request = *p.Encode({1, 3, {0x00, 0x00, 0x00, 0x01}});
    const Bytes good{0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B};
    ASSERT_TRUE(p.Verify(request, good));
    auto pdu = p.Decode(good);
    ASSERT_TRUE(pdu) << pdu.error().message;
    EXPECT_EQ(pdu->FunctionCode, 3);
    EXPECT_EQ(pdu->Data, (Bytes{0x02, 0x00, 0x2A}));

    // Verify looks at length and slave id but not at the CRC: the last case ends in a zero CRC and
    // is still refused for its slave id.
    const FailCase verify[] = {
        {"short", request, {0x01, 0x03, 0x02}, "modbus: response length '3' does not meet minimum '4'"},
        {"empty", request, {}, "modbus: response length '0' does not meet minimum '4'"},
        {"other slave", request, {0x02, 0x03, 0x00, 0x00}, "modbus: response slave id '2' does not match request '1'"},
    };
    for (const auto& c : verify) {
        SCOPED_TRACE(c.name);
        auto r = p.Verify(c.request, c.response);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
        EXPECT_EQ(r.error().kind, ranvex::ErrorKind::Protocol);
    }

    Bytes corrupt = good;
    // Changes the data byte 0x2A to 0x2B and leaves the trailer alone, so the message still
    // reports the received CRC as 0x9B39 while the computed one differs.
    corrupt[4] ^= 0x01;
    auto bad = p.Decode(corrupt);
    ASSERT_FALSE(bad);
    const std::uint16_t computed = Crc16(Bytes(corrupt.begin(), corrupt.end() - 2));
    EXPECT_EQ(bad.error().message, "modbus: response crc '" + std::to_string(0x9B39) + "' does not match expected '" +
                                       std::to_string(computed) + "'");
    EXPECT_FALSE(p.Decode(Bytes{0x01, 0x03}));  // too short to hold a CRC
}

TEST(AsciiPackager, EncodeAndDecode) {
    asciiPackager p;
    auto frame = p.Encode({1, 3, {0x00, 0x00, 0x00, 0x02}});
    ASSERT_TRUE(frame);
    // The LRC is the two's complement of the byte sum: 1 + 3 + 2 = 6 and 0x100 - 6 = 0xFA.
    EXPECT_EQ(std::string(frame->begin(), frame->end()), ":010300000002FA\r\n");

    // Both hex cases must decode alike. Here the sum is 1 + 3 + 2 + 0x0A = 0x10, giving the LRC
    // 0xF0.
    for (std::string_view answer : {":010302000AF0\r\n", ":010302000af0\r\n"}) {
        SCOPED_TRACE(answer);
        ASSERT_TRUE(p.Verify(*frame, text(answer)));
        auto pdu = p.Decode(text(answer));
        ASSERT_TRUE(pdu) << pdu.error().message;
        EXPECT_EQ(pdu->FunctionCode, 3);
        EXPECT_EQ(pdu->Data, (Bytes{0x02, 0x00, 0x0A}));
    }
}

TEST(AsciiPackager, FrameErrors) {
    asciiPackager p;
    const Bytes request = text(":010300000002FA\r\n");
    // The first case also lacks a proper line end, yet the length is what gets reported: size is
    // judged first. The minimum of 9 is the colon, two digits each for slave, function and LRC,
    // and the line end. Parity is judged without the colon, so ten characters are reported as 9.
    const FailCase verify[] = {
        {"8 characters", request, text(":0103\r\nX"), "modbus: response length '8' does not meet minimum '9'"},
        {"10 characters", request, text(":0103000\r\n"),
         "modbus: response length '9' is not an even number"},
        {"no colon", request, text(";010300FC\r\n"), "modbus: response frame ';'... is not started with ':'"},
        {"no line end", request, text(":010300FCXX"), "modbus: response frame ...'XX' is not ended with '\r\n'"},
        {"other slave", request, text(":020300FB\r\n"), "modbus: response slave id '2' does not match request '1'"},
    };
    for (const auto& c : verify) {
        SCOPED_TRACE(c.name);
        auto r = p.Verify(c.request, c.response);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
    }

    // The LRC values appear in decimal: 0xF1 is 241 and 0xF0 is 240. A bad digit is reported as
    // such and not as an LRC mismatch.
    const FailCase decode[] = {
        {"lrc", {}, text(":010302000AF1\r\n"), "modbus: response lrc '241' does not match expected '240'"},
        {"not hex", {}, text(":0103020G0AF0\r\n"), "modbus: invalid hex digit 'G'"},
        {"short", {}, text(":01\r\n"), "modbus: response length '5' does not meet minimum '9'"},
    };
    for (const auto& c : decode) {
        SCOPED_TRACE(c.name);
        auto r = p.Decode(c.response);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
    }
}

TEST(TcpPackager, TransactionIdsCountAndWrap) {
    tcpPackager p;
    auto first = p.Encode({1, 3, {0x00, 0x00, 0x00, 0x01}});
    auto second = p.Encode({1, 3, {0x00, 0x00, 0x00, 0x01}});
    ASSERT_TRUE(first && second);
    // The counter is advanced before use, so the first id is 1. The length 6 counts unit, function
    // and four data bytes.
    EXPECT_EQ(*first, (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01}));
    EXPECT_EQ((*second)[1], 2);

    tcpPackager q;
    Bytes last;
    // Runs two steps past the 16-bit range to show that the id after 65535 is 0, which is used
    // like any other, followed by 1.
    for (int i = 1; i <= 65537; ++i) {
        last = *q.Encode({1, 3, {}});
        if (i == 65535) {
            EXPECT_EQ((Bytes{last[0], last[1]}), (Bytes{0xFF, 0xFF}));
        }
        if (i == 65536) {
            EXPECT_EQ((Bytes{last[0], last[1]}), (Bytes{0x00, 0x00}));
        }
    }
    EXPECT_EQ((Bytes{last[0], last[1]}), (Bytes{0x00, 0x01}));
}

TEST(TcpPackager, VerifyOrderAndDecodeLengths) {
    tcpPackager p;
    const Bytes request{0x00, 0x07, 0x00, 0x00, 0x00, 0x06, 0x01, 0x03, 0x00, 0x00, 0x00, 0x01};

    // The transaction id is judged before protocol and unit ids.
    auto late = p.Verify(request, Bytes{0x00, 0x06, 0x00, 0x09, 0x00, 0x03, 0x02, 0x03, 0x00});
    ASSERT_FALSE(late);
    ASSERT_TRUE(late.error().tranId);
    EXPECT_EQ(late.error().tranId->ReqTranId, 7);
    EXPECT_EQ(late.error().tranId->ResTranId, 6);
    EXPECT_EQ(late.error().message, "modbus: response transaction id 6 does not match request 7");

    // The first case has a wrong unit id too, which fixes the order of protocol before unit. None
    // of these may set tranId, since that marks a transaction id mismatch.
    const FailCase verify[] = {
        {"protocol", request, {0x00, 0x07, 0x00, 0x09, 0x00, 0x03, 0x02},
         "modbus: response protocol id '9' does not match request '0'"},
        {"unit", request, {0x00, 0x07, 0x00, 0x00, 0x00, 0x03, 0x02},
         "modbus: response unit id '2' does not match request '1'"},
        {"short", request, {0x00, 0x07}, "modbus: response length '2' does not meet minimum '7'"},
    };
    for (const auto& c : verify) {
        SCOPED_TRACE(c.name);
        auto r = p.Verify(c.request, c.response);
        ASSERT_FALSE(r);
        EXPECT_FALSE(r.error().tranId);
        EXPECT_EQ(r.error().message, c.want);
    }

    // The compared length is the header's value less one for the unit id: 5 - 1 = 4 against three
    // bytes present. A header of 1 matches an empty rest, but is refused because no function code
    // is left. A header of 0 wraps to 65535 in 16 bits instead of going negative.
    const FailCase decode[] = {
        {"header says 5, 3 follow", {}, {0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x00},
         "modbus: length in response '4' does not match pdu data length '3'"},
        {"header 1, nothing follows", {}, {0x00, 0x07, 0x00, 0x00, 0x00, 0x01, 0x01},
         "modbus: length in response '0' does not match pdu data length '0'"},
        {"header 0", {}, {0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03},
         "modbus: length in response '65535' does not match pdu data length '1'"},
        {"no header", {}, {0x00, 0x07, 0x00}, "modbus: response length '3' does not meet minimum '7'"},
    };
    for (const auto& c : decode) {
        SCOPED_TRACE(c.name);
        auto r = p.Decode(c.response);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.want);
    }

    auto pdu = p.Decode(Bytes{0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0x01, 0x03, 0x02, 0x00, 0x2A});
    ASSERT_TRUE(pdu);
    EXPECT_EQ(pdu->FunctionCode, 3);
    EXPECT_EQ(pdu->Data, (Bytes{0x02, 0x00, 0x2A}));
}

// Whatever arrives on the line, the checks answer with a result or an error and
// never read outside the frame (run under the address sanitizer). Random bytes,
// random texts of the ASCII alphabet and encoded frames, some with one byte changed:
// an encoded frame decodes to the unit it came from, and a frame that both checks
// accept is exactly the frame Encode makes of what it decodes to.
TEST(Packagers, ArbitraryFramesAreBoundsChecked) {
    struct Kind {
        std::string name;
        std::unique_ptr<Packager> p;
        // Called only on frames that passed both checks, so the fixed positions it reads exist.
        std::uint8_t (*slave)(std::span<const std::uint8_t>);  // the frame's station address
        // Leading bytes left out of the comparison: the TCP transaction id, which Encode numbers
        // itself, and the protocol id, which only the comparison with a request checks.
        std::size_t idBytes;
        bool crc;  // a changed byte always breaks the check
    };
    std::vector<Kind> kinds;
    kinds.push_back({"rtu", std::make_unique<rtuPackager>(), [](std::span<const std::uint8_t> f) { return f[0]; }, 0,
                     true});
    kinds.push_back({"ascii", std::make_unique<asciiPackager>(),
                     [](std::span<const std::uint8_t> f) {
                         // Setting bit 0x20 folds upper case into lower case, so 'A' and 'a' both
                         // give 10; the digits 1 and F combine to 31.
                         auto h = [](std::uint8_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
                         return static_cast<std::uint8_t>(h(f[1]) << 4 | h(f[2]));
                     },
                     0, false});
    kinds.push_back({"tcp", std::make_unique<tcpPackager>(), [](std::span<const std::uint8_t> f) { return f[6]; }, 4,
                     false});
    // The fixed seed makes a failing frame number reproducible.
    std::mt19937 rng(20240611);
    const std::string_view alphabet = ":0123456789ABCDEFabcdefG\r\n";
    for (auto& k : kinds) {
        SCOPED_TRACE(k.name);
        auto& p = *k.p;
        const Bytes request = *p.Encode({1, 3, {0, 0, 0, 1}});
        int accepted = 0, rejected = 0;
        for (int i = 0; i < 6000; ++i) {
            Bytes bytes;
            std::optional<ProtocolDataUnit> sent;
            bool changed = false;
            // The remainder picks the input: 0 gives random bytes, 1 text from the alphabet and 2
            // an encoded frame, which is altered about half the time.
            if (i % 3 == 2) {
                ProtocolDataUnit pdu{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()), {}};
                pdu.Data.resize(rng() % 9);
                for (auto& b : pdu.Data) b = static_cast<std::uint8_t>(rng());
                bytes = *p.Encode(pdu);
                if (rng() % 2) {
                    // The mask lies between 1 and 255 and is never 0, so the byte is certain to
                    // differ.
                    bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
                    changed = true;
                } else {
                    // Set only for unaltered frames, which must decode to this unit; an altered
                    // one may be refused or may still be valid.
                    sent = pdu;
                }
            } else {
                bytes.resize(rng() % 24);
                for (auto& b : bytes)
                    b = (i % 3) ? static_cast<std::uint8_t>(alphabet[rng() % alphabet.size()])
                                : static_cast<std::uint8_t>(rng());
            }
            // Exact-size heap copies so that any overread is caught.
            auto frame = std::make_unique<std::uint8_t[]>(bytes.size());
            std::copy(bytes.begin(), bytes.end(), frame.get());
            std::span<const std::uint8_t> view(frame.get(), bytes.size());

            // Mostly meets mismatched ids, so only the presence of a message is required here.
            auto againstRequest = p.Verify(request, view);
            if (!againstRequest) {
                EXPECT_FALSE(againstRequest.error().message.empty());
            }
            // Compared with itself a frame cannot fail on its ids, which leaves the checks of its
            // form.
            auto verified = p.Verify(view, view);
            auto decoded = p.Decode(view);
            if (!decoded) {
                EXPECT_FALSE(decoded.error().message.empty());
                EXPECT_FALSE(sent) << "an encoded frame is refused: " << decoded.error().message;
                ++rejected;
                continue;
            }
            if (sent) {
                EXPECT_TRUE(verified);
                EXPECT_EQ(decoded->FunctionCode, sent->FunctionCode);
                EXPECT_EQ(decoded->Data, sent->Data);
            }
            if (changed && k.crc) ADD_FAILURE() << "a frame with a changed byte passes the CRC check";
            // Such a frame counts as neither accepted nor rejected: it decoded, but it is not held
            // to the comparison below.
            if (!verified) continue;
            ++accepted;
            Bytes again = *p.Encode({k.slave(view), decoded->FunctionCode, decoded->Data});
            Bytes want(bytes);
            // Encode writes upper-case digits while Decode takes both, so lower-case input is
            // raised before comparing.
            for (auto& c : want)
                if (k.name == "ascii" && c >= 'a' && c <= 'f') c = static_cast<std::uint8_t>(c - 'a' + 'A');
            // Has to stop the test on a mismatch: the std::equal below takes its length from again
            // alone and would read past a shorter want.
            ASSERT_EQ(again.size(), want.size());
            EXPECT_TRUE(std::equal(again.begin() + static_cast<std::ptrdiff_t>(k.idBytes), again.end(),
                                   want.begin() + static_cast<std::ptrdiff_t>(k.idBytes)))
                << "frame " << i;
        }
        // Guards against a run that passes by leaving one path almost untried. About 1000 of the
        // 6000 frames are unaltered encodings, which alone should exceed the first bound.
        EXPECT_GT(accepted, 500);
        EXPECT_GT(rejected, 500);
    }
}

}  // namespace
