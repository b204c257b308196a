/*
 * Checks the Modbus client against a scripted transporter, with real packagers in between. A call
 * validates its arguments, encodes a request, passes it to the transporter and checks the answer
 * before returning its payload; the tests observe both ends, the frames recorded and the result or
 * error. RTU framing is used throughout except for the transaction id test, which needs TCP.
 * Replies can be swapped between calls on the same client.
 */
#include "internal/modbus/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "internal/modbus/rtu_packager.h"
#include "internal/modbus/tcp_packager.h"

namespace {

using namespace ranvex::internal::modbus;
using ranvex::ErrorKind;

// Records every frame sent and answers with the frame made by reply(request).
struct ScriptedTransporter : Transporter {
    std::vector<Bytes> sent;
    std::function<Bytes(const Bytes&)> reply;
    Outcome<void> Close() override { return {}; }
    Outcome<void> Connect() override { return {}; }
    // Records the request before answering, so the reply function may build its answer from it.
    // With no reply set the answer is an empty frame.
    Outcome<Bytes> Send(std::span<const std::uint8_t> req) override {
        sent.emplace_back(req.begin(), req.end());
        return reply ? reply(sent.back()) : Bytes{};
    }
};

// An RTU answer from slave 1 with the CRC appended.
Bytes rtu(Bytes body) {
    // The body must hold at least the slave id and the function code; what follows them becomes
    // the data, possibly none.
    rtuPackager p;
    return *p.Encode({body[0], body[1], Bytes(body.begin() + 2, body.end())});
}

// Each case lies just outside a limit. The write cases pass two bytes regardless of the quantity,
// and the quantity is still what gets reported.
TEST(Client, ArgumentErrorsSendNothing) {
    rtuPackager p;
    ScriptedTransporter t;
    client c(p, t);
    const Bytes two{0, 0};
    struct Case {
        std::string_view name;
        std::function<Outcome<Bytes>()> call;
        std::string want;
    } cases[] = {
        {"holding 0", [&] { return c.ReadHoldingRegisters(1, 0, 0); }, "modbus: quantity '0' must be between '1' and '125',"},
        {"holding 126", [&] { return c.ReadHoldingRegisters(1, 0, 126); }, "modbus: quantity '126' must be between '1' and '125',"},
        {"input 126", [&] { return c.ReadInputRegisters(1, 0, 126); }, "modbus: quantity '126' must be between '1' and '125',"},
        {"coils 2001", [&] { return c.ReadCoils(1, 0, 2001); }, "modbus: quantity '2001' must be between '1' and '2000',"},
        {"inputs 0", [&] { return c.ReadDiscreteInputs(1, 0, 0); }, "modbus: quantity '0' must be between '1' and '2000',"},
        {"write coils 1969", [&] { return c.WriteMultipleCoils(1, 0, 1969, two); }, "modbus: quantity '1969' must be between '1' and '1968',"},
        {"write registers 124", [&] { return c.WriteMultipleRegisters(1, 0, 124, two); }, "modbus: quantity '124' must be between '1' and '123',"},
        {"coil state 1", [&] { return c.WriteSingleCoil(1, 0, 1); }, "modbus: state '1' must be either 0xFF00 (ON) or 0x0000 (OFF)"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto r = k.call();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, k.want);
        EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
        EXPECT_EQ(r.error().source, Source::Argument);
    }
    // Shows that the errors arose before anything reached the transporter, not from its empty
    // answer.
    EXPECT_TRUE(t.sent.empty());
}

// The counterpart at the limits themselves: these quantities must pass. Results are discarded
// because an empty answer makes each call fail after its request has been recorded.
TEST(Client, LimitsAreSentWithTheirRequestLayout) {
    rtuPackager p;
    ScriptedTransporter t;
    t.reply = [](const Bytes&) { return Bytes{}; };  // answers do not matter here
    client c(p, t);
    (void)c.ReadHoldingRegisters(1, 0x0102, 125);
    (void)c.ReadCoils(1, 0, 2000);
    (void)c.WriteMultipleRegisters(1, 7, 123, Bytes(246, 0));
    // 1968 coils need 246 bytes; the byte count is what was given.
    (void)c.WriteMultipleCoils(1, 7, 1968, Bytes(246, 0));
    (void)c.WriteSingleCoil(2, 9, 0xFF00);
    ASSERT_EQ(t.sent.size(), 5u);
    // The two CRC bytes at the end are cut off, leaving slave, function, address and quantity,
    // high bytes first.
    EXPECT_EQ(Bytes(t.sent[0].begin(), t.sent[0].end() - 2), (Bytes{1, 3, 0x01, 0x02, 0x00, 125}));
    // 1968 is 0x07B0, and at eight coils per byte it takes 1968 / 8 = 246 bytes, the value of the
    // count byte.
    EXPECT_EQ(Bytes(t.sent[3].begin(), t.sent[3].begin() + 7), (Bytes{1, 15, 0x00, 0x07, 0x07, 0xB0, 246}));
    EXPECT_EQ(Bytes(t.sent[4].begin(), t.sent[4].end() - 2), (Bytes{2, 5, 0x00, 0x09, 0xFF, 0x00}));
}

// The source tells whether the slave refused the request or the frame itself was unusable, while
// the kind is Protocol for both. An answer with an unexpected function code is reported as an
// exception even without the high bit; if it carries no data, the exception code is 0.
TEST(Client, AnswerChecks) {
    rtuPackager p;
    ScriptedTransporter t;
    client c(p, t);
    struct Case {
        std::string_view name;
        Bytes answer;
        std::function<Outcome<Bytes>()> call;
        std::string want;
        Source source;
    } cases[] = {
        {"exception 2", rtu({1, 0x83, 0x02}), [&] { return c.ReadHoldingRegisters(1, 0, 10); },
         "modbus: exception '2' (illegal data address), function '131'", Source::Slave},
        {"exception 7", rtu({1, 0x83, 0x07}), [&] { return c.ReadHoldingRegisters(1, 0, 10); },
         "modbus: exception '7' (unknown), function '131'", Source::Slave},
        {"other function, no data", rtu({1, 0x04}), [&] { return c.ReadHoldingRegisters(1, 0, 10); },
         "modbus: exception '0' (unknown), function '4'", Source::Slave},
        {"empty data", rtu({1, 0x03}), [&] { return c.ReadHoldingRegisters(1, 0, 1); },
         "modbus: response data is empty", Source::Frame},
        {"count 4, 6 follow", rtu({1, 0x03, 4, 0, 1, 0, 2, 0, 3}), [&] { return c.ReadHoldingRegisters(1, 0, 2); },
         "modbus: response data size '6' does not match count '4'", Source::Frame},
        {"write size", rtu({1, 0x06, 0, 11, 0}), [&] { return c.WriteSingleRegister(1, 11, 5); },
         "modbus: response data size '3' does not match expected '4'", Source::Frame},
        {"write address", rtu({1, 0x06, 0, 10, 0, 5}), [&] { return c.WriteSingleRegister(1, 11, 5); },
         "modbus: response address '10' does not match request '11'", Source::Frame},
        {"write value", rtu({1, 0x06, 0, 11, 0, 6}), [&] { return c.WriteSingleRegister(1, 11, 5); },
         "modbus: response value '6' does not match request '5'", Source::Frame},
        {"write quantity", rtu({1, 0x10, 0, 11, 0, 3}), [&] { return c.WriteMultipleRegisters(1, 11, 2, Bytes(4, 0)); },
         "modbus: response quantity '3' does not match request '2'", Source::Frame},
        {"bad crc", {1, 0x03, 2, 0, 1, 0, 0}, [&] { return c.ReadHoldingRegisters(1, 0, 1); }, "", Source::Frame},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Captures k by reference, which is valid because the call happens within the same
        // iteration.
        t.reply = [&](const Bytes&) { return k.answer; };
        auto r = k.call();
        ASSERT_FALSE(r);
        // An empty text means that the message is not compared, as in the CRC case.
        if (!k.want.empty()) {
            EXPECT_EQ(r.error().message, k.want);
        }
        EXPECT_EQ(r.error().source, k.source);
        EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
    }

    t.reply = [&](const Bytes&) { return rtu({1, 0x83, 0x02}); };
    auto ex = c.ReadHoldingRegisters(1, 0, 10);
    ASSERT_TRUE(ex.error().exception);
    // The function code is kept as received: 3 with the high bit set is 0x83, or 131.
    EXPECT_EQ(ex.error().exception->FunctionCode, 131);
    EXPECT_EQ(ex.error().exception->ExceptionCode, 2);

    // A mismatching echo still hands the echoed bytes back.
    t.reply = [&](const Bytes&) { return rtu({1, 0x06, 0, 11, 0, 6}); };
    auto echo = c.WriteSingleRegister(1, 11, 5);
    // The data holds the two bytes after the echoed address, here the value 6 instead of 5, so a
    // caller can see what the slave reported.
    EXPECT_EQ(echo.error().data, (Bytes{0, 6}));
}

// What a call returns depends on its kind: reads drop the leading byte count, and writes drop the
// echoed address and return the value or quantity.
TEST(Client, ResultsAreThePayload) {
    rtuPackager p;
    ScriptedTransporter t;
    client c(p, t);
    t.reply = [](const Bytes&) { return rtu({1, 0x03, 4, 0x12, 0x34, 0x56, 0x78}); };
    EXPECT_EQ(*c.ReadHoldingRegisters(1, 0, 2), (Bytes{0x12, 0x34, 0x56, 0x78}));
    t.reply = [](const Bytes&) { return rtu({1, 0x01, 1, 0x05}); };
    EXPECT_EQ(*c.ReadCoils(1, 0, 3), (Bytes{0x05}));
    // Echoes address and value from bytes 2 to 5 of the request, as a slave does when it accepts a
    // single write.
    t.reply = [](const Bytes& req) { return rtu({1, 0x05, req[2], req[3], req[4], req[5]}); };
    EXPECT_EQ(*c.WriteSingleCoil(1, 4, 0xFF00), (Bytes{0xFF, 0x00}));
    t.reply = [](const Bytes&) { return rtu({1, 0x0F, 0, 4, 0, 10}); };
    // Ten coils take two bytes, eight in the first and two in the second. The result is the
    // quantity 10, not the coil data.
    EXPECT_EQ(*c.WriteMultipleCoils(1, 4, 10, Bytes{0xFF, 0x03}), (Bytes{0, 10}));
}

TEST(Client, LateTcpAnswerIsATranIdError) {
    tcpPackager p;
    ScriptedTransporter t;
    client c(p, t);
    // The answer to an earlier request (id of the request minus one).
    t.reply = [](const Bytes& req) {
        std::uint16_t id = static_cast<std::uint16_t>((req[0] << 8 | req[1]) - 1);
        // Everything but the id fits the request: the length 5 covers unit, function and three
        // data bytes. The id is therefore the only possible reason for the refusal.
        return Bytes{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0, 0, 0, 5, 1, 3, 2, 0, 1};
    };
    auto r = c.ReadHoldingRegisters(1, 0, 1);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().tranId);
    // A new packager numbers its first request 1, so the late answer carries 0.
    EXPECT_EQ(r.error().tranId->ReqTranId, 1);
    EXPECT_EQ(r.error().tranId->ResTranId, 0);
    EXPECT_EQ(r.error().message, "modbus: response transaction id 0 does not match request 1");
}

}  // namespace
