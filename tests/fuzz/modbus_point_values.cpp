// Point values of a Modbus device: the grouping of configured points into read
// requests, each point's value decoded from a group's answer, and a written value
// text encoded into registers and planned into write requests.
//
// Input: byte 0 picks the function code; then the point fields Start, Length,
// DataType, BinaryPosition, BinaryLength and the group's base Start, each one byte
// (a small signed value) or 0xFF and eight raw bytes; the rest is the answer, which
// also serves as the written value text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "protocol/modbus/data_encoder.h"
#include "protocol/modbus/data_parser.h"
#include "protocol/modbus/data_type.h"
#include "protocol/modbus/point_decoder.h"
#include "protocol/modbus/read_group.h"
#include "protocol/modbus/write_plan.h"
#include "quiet_log.h"

namespace mb = ranvex::protocol::modbus;

namespace {

struct Reader {
    std::span<const std::uint8_t> in;
    std::uint8_t Byte() {
        if (in.empty()) return 0;
        const std::uint8_t b = in[0];
        in = in.subspan(1);
        return b;
    }
    std::int64_t Field() {
        const std::uint8_t b = Byte();
        if (b != 0xFF) return static_cast<std::int8_t>(b);
        std::uint64_t u = 0;
        for (int i = 0; i < 8; ++i) u = (u << 8) | Byte();
        std::int64_t v;
        std::memcpy(&v, &u, sizeof v);
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ranvex::fuzz::SilenceAppLogger();

    static const char* const kFunctions[] = {"01", "02", "03", "04", "05", "06", "15", "16"};
    Reader r{std::span(data, size)};
    const std::string function = kFunctions[r.Byte() % 8];
    mb::DecodePoint p;
    p.Function = function;
    p.Start = r.Field();
    p.Length = r.Field();
    p.DataType = r.Field();
    p.BinaryPosition = r.Field();
    p.BinaryLength = r.Field();
    const std::int64_t base = r.Field();
    const std::span<const std::uint8_t> answer = r.in;

    // Grouping: the point, one at the base and one after it.
    const std::int64_t limit = mb::ReadLimit(function);
    (void)mb::BuildReadGroups({{base, 1, false}, {p.Start, p.Length, false}, {p.Start, p.Length, true}},
                              limit > 0 ? limit : mb::kRegisterReadLimit);

    const mb::Decoded d = mb::DecodePointValue(answer, base, p);

    // A value decoded from registers and encoded again decodes to the same text.
    const std::int64_t code = mb::EffectiveDataType(p.DataType);
    const mb::DataTypeCodec* type = code == static_cast<int>(code) ? mb::FindDataType(static_cast<int>(code)) : nullptr;
    const bool bits = function == "01" || function == "02";
    if (!bits && d.Outcome == mb::DecodeOutcome::Value && type != nullptr && type->kind != mb::ValueKind::Text &&
        type->kind != mb::ValueKind::TextToZero && p.BinaryPosition < 1) {
        auto run = mb::StringToBytes(d.Text, type->code);
        if (run) {
            auto again = mb::BytesToString(*run, type->code);
            if (!again || *again != d.Text) {
                std::fprintf(stderr, "value %s of type %d does not survive encoding\n", d.Text.c_str(), type->code);
                std::abort();
            }
        }
    }

    // The answer bytes as a written value text.
    const std::string value(reinterpret_cast<const char*>(answer.data()), answer.size());
    if (code == static_cast<int>(code)) (void)mb::StringToBytes(value, static_cast<int>(code));
    mb::WritePoint w;
    w.Code = "p";
    w.Function = function;
    w.ReadSeparately = (p.BinaryLength & 1) != 0;
    w.Start = p.Start;
    w.Length = p.Length;
    w.DataType = p.DataType;
    auto identity = [](std::string_view, std::string_view v) -> ranvex::Result<std::string> { return std::string(v); };
    auto plan = mb::PlanDeviceWrites("d", "1", {{w, value}, {w, d.Text}}, identity);
    (void)mb::MergeWriteRuns(std::move(plan.Requests));
    return 0;
}
