// ReadPropertyMultiple answers that fill a whole 1476-octet APDU, decoded; and
// the request and answer of one 60-object read group, encoded and decoded.
#include <benchmark/benchmark.h>

#include "internal/bacnet/encoding/encoding.h"

namespace {

using namespace ranvex::internal::bacnet;
using namespace ranvex::internal::bacnet::btypes;
using namespace ranvex::internal::bacnet::encoding;

// Writes one object's result: the identifier under context tag 0, then a list inside tag 1 where
// each property is its number under tag 2 and its value inside tag 4. The openings and closings
// must stay paired. The value is half the instance, so instance 3 carries 1.5.
void ackObject(Encoder& e, ObjectType type, ObjectInstance instance, bool withName) {
    e.contextObjectID(0, type, instance);
    e.openingTag(1);
    e.contextUnsigned(2, kPresentValue);
    e.openingTag(4);
    e.AppData(static_cast<float>(instance) * 0.5f);
    e.closingTag(4);
    if (withName) {
        e.contextUnsigned(2, 77);
        e.openingTag(4);
        e.AppData(std::string("Zone temperature ") + std::to_string(instance));
        e.closingTag(4);
    }
    e.closingTag(1);
}

// The acknowledgement body (after the 3-octet Complex-ACK header) of as many
// objects as fit 1476 octets.
Octets fullAck(bool withName, std::size_t* objects) {
    Encoder e;
    std::size_t n = 0;
    for (ObjectInstance i = 1;; ++i) {
        // Encodes the object alone first to learn its size, so that e never takes one that crosses
        // the limit. Names grow with the instance's digits, so the size is measured for each
        // object.
        Encoder one;
        ackObject(one, 0, i, withName);
        if (e.Bytes().size() + one.Bytes().size() > kMaxApdu - 3) break;
        ackObject(e, 0, i, withName);
        ++n;
    }
    *objects = n;
    return e.Bytes();
}

void BM_DecodeFullAck(benchmark::State& state) {
    std::size_t objects = 0;
    // Built once before timing, so the loop measures decoding alone.
    Octets body = fullAck(state.range(0) != 0, &objects);
    for (auto _ : state) {
        Decoder d(body);
        MultiplePropertyData m;
        auto r = d.ReadMultiplePropertyAck(m);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(m.Objects.data());
    }
    state.counters["objects"] = static_cast<double>(objects);
    // Adds back the 3 header octets that fullAck left out; the bytes processed below count the
    // body only.
    state.counters["octets"] = static_cast<double>(body.size() + 3);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_DecodeFullAck)->ArgName("names")->Arg(0)->Arg(1);

void BM_Group60RoundTrip(benchmark::State& state) {
    MultiplePropertyData request;
    for (ObjectInstance i = 1; i <= 60; ++i) {
        // Types cycle through 0, 1 and 2 while instances stay unique: i = 4 gives type 1, instance
        // 4.
        request.Objects.push_back(Object{"", "", {static_cast<ObjectType>(i % 3), i}, {Property{kPresentValue, kArrayAll, {}, 0, {}}}});
    }
    Encoder ackEnc;
    // Uses the request's type and instance formula in the same order, so the answer matches it. It
    // is encoded before the loop, which times encoding the request and decoding this answer.
    for (ObjectInstance i = 1; i <= 60; ++i) ackObject(ackEnc, static_cast<ObjectType>(i % 3), i, false);
    const Octets ack = ackEnc.Bytes();
    for (auto _ : state) {
        Encoder e;
        NPDU n;
        n.Version = 1;
        n.ExpectingReply = true;
        e.NPDU(n);
        auto r = e.ReadMultipleProperty(1, request);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(e.Bytes().data());
        Decoder d(ack);
        MultiplePropertyData m;
        auto ok = d.ReadMultiplePropertyAck(m);
        benchmark::DoNotOptimize(ok);
    }
    // One item is a whole 60-object round trip, not one object.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Group60RoundTrip);

}  // namespace
