// PowerBus: frames encoded and decoded per second, one poll cycle of a device of 100
// points against the device emulator pacing a 9600-baud line on a pty pair, beside the
// line's own transmission time for the same frames (the floor), and the decoding of those
// four answers into the device (value texts, data map, change pushes) on one thread.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/logger.h"
#include "global/worker_pool.h"
#include "internal/dianzong/frame.h"
#include "internal/dianzong/master.h"
#include "peers/modbus/peer_process.h"
#include "peers/modbus/pty_pair.h"
#include "protocol/dianzong/dianzong_device.h"

namespace {

namespace dz = ranvex::internal::dianzong;
using ranvex::models::config::Device;
using ranvex::models::config::Point;
using namespace ranvex::protocol::dianzong;

// Both device benchmarks install this on the application logger before building the device, so log
// writes stay out of their figures.
class NullCore : public ranvex::core::LogCore {
public:
    bool Enabled(ranvex::core::Level) const override { return false; }
    void Write(const ranvex::core::Entry&) override {}
};

void BM_Encode(benchmark::State& state) {
    // The argument is the length of the info text in characters; 200 equals the info of the
    // largest group below, 25 values of 4 bytes in hex.
    dz::ProtocolDataUnit req{"21", 1, "40", "44", std::string(static_cast<std::size_t>(state.range(0)), 'a'), {}};
    for (auto _ : state) benchmark::DoNotOptimize(dz::Encode(req));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encode)->Arg(0)->Arg(2)->Arg(200);

void BM_Decode(benchmark::State& state) {
    // Encoded once outside the loop, so only Decode is timed. The dereference in the loop needs
    // this encoding to have succeeded.
    auto frame = dz::Encode({"21", 1, "40", "00", std::string(static_cast<std::size_t>(state.range(0)), 'A'), {}});
    for (auto _ : state) benchmark::DoNotOptimize(dz::Decode(*frame));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(2)->Arg(200);

// 100 points in four requests, as power equipment groups them: 25 floats (CID2 41),
// 25 signed words (42), 25 unsigned words (43), 25 bytes (44).
struct Group {
    std::string cid2;
    // Size of one value in the answer; it sets both the info length and the spacing of the points.
    int bytes;
    int type;
};
const Group kGroups[] = {{"41", 4, 8}, {"42", 2, 3}, {"43", 2, 2}, {"44", 1, 18}};

// Two hex characters per byte for 25 values: group 41 gives 25 * 4 * 2 = 200 characters, group 44
// gives 50.
std::string infoOf(const Group& g) { return std::string(static_cast<std::size_t>(25 * g.bytes * 2), '1'); }

// The 100 points of those groups.
std::vector<Point> cyclePoints() {
    std::vector<Point> points;
    for (const Group& g : kGroups) {
        for (int i = 0; i < 25; ++i) {
            Point p;
            p.Code = g.cid2 + "_" + std::to_string(i);
            p.Ver = "21";
            p.Cid1 = "40";
            p.Function = g.cid2;
            // A byte offset into the decoded info, not a point index: point 3 of group 41 starts
            // at 12 and covers 4 bytes.
            p.Start = i * g.bytes;
            p.Length = g.bytes;
            p.DataType = g.type;
            points.push_back(p);
        }
    }
    return points;
}

void BM_PollCycle9600(benchmark::State& state) {
    ranvex::core::AppLogger().SetCore(std::make_shared<NullCore>());
    // The pool is process-wide, so one that is already set is kept.
    if (!ranvex::global::WorkerPool())
        ranvex::global::SetWorkerPool(std::make_shared<ranvex::platform::pool::WorkerPool>(64));
    ranvex::testpeers::PtyPair pty;
    if (!pty.Ready()) {
        state.SkipWithError("no pty pair (socat)");
        return;
    }
    auto dir = std::filesystem::path(pty.A()).parent_path();
    {
        // The inner scope closes the stream, so the whole configuration is on disk before the
        // emulator is started to read it.
        std::ofstream cfg(dir / "device.json");
        cfg << R"({"devices": {"1": {"commands": {)";
        for (std::size_t i = 0; i < std::size(kGroups); ++i)
            cfg << (i ? "," : "") << '"' << kGroups[i].cid2 << R"(": {"info": ")" << infoOf(kGroups[i]) << "\"}";
        cfg << "}}}}";
    }
    ranvex::testpeers::PeerProcess peer({"/usr/bin/python3", RANVEX_TEST_SOURCE_DIR "/peers/dianzong/device_emulator.py",
                                         "--port", pty.B(), "--config", (dir / "device.json").string(), "--baud",
                                         "9600"});
    if (!peer.WaitFor("READY")) {
        state.SkipWithError("emulator did not start");
        return;
    }

    const std::vector<Point> points = cyclePoints();
    double floorChars = 0;
    // Each frame counts 18 characters besides its info, so the four exchanges come to 4 * 36 + 450
    // = 594 characters.
    for (const Group& g : kGroups) floorChars += 18 + 18 + static_cast<double>(infoOf(g).size());  // request and answer
    Device row;
    row.Code = "D1";
    row.Name = "D1";
    row.SlaveId = "1";
    row.State = 1;
    auto device = std::make_shared<DianzongDevice>("DZ", row, 1000, points);
    (void)device->Init();

    dz::Master master;
    master.Address = pty.A();
    master.Timeout = std::chrono::milliseconds(3000);
    const RequestFn send = [&](const dz::ProtocolDataUnit& pdu) { return master.Send(pdu); };
    for (auto _ : state) {
        ranvex::protocol::base::WaitGroup wait;
        // Counted before the collection starts, so that Wait below blocks until the cycle has
        // finished and its full duration falls inside the iteration.
        wait.Add();
        if (device->CollectData(send, wait, {})) state.SkipWithError("a cycle failed");
        wait.Wait();
    }
    // Ten bit times per character: 594 * 10 / 9600 gives 618.75 ms, the least a cycle can take on
    // this line.
    state.counters["floor_ms"] = floorChars * 10.0 / 9600.0 * 1000.0;
    state.counters["points"] = 100;
    (void)master.Close();
}
// Wall time is what counts, since a cycle mostly waits for the line; the fixed ten iterations keep
// the run to several seconds.
BENCHMARK(BM_PollCycle9600)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// The four answers of a cycle decoded into the device, every value changed each time
// (arg 1) or none (arg 0).
void BM_ResolveCycle(benchmark::State& state) {
    ranvex::core::AppLogger().SetCore(std::make_shared<NullCore>());
    Device row;
    row.Code = "D1";
    row.SlaveId = "1";
    row.State = 1;
    row.PushType = 2;
    auto device = std::make_shared<DianzongDevice>("DZ", row, 1000, cyclePoints());
    (void)device->Init();
    const auto groups = device->ReadGroups();
    std::vector<std::string> infos[2];
    for (int v = 0; v < 2; ++v) {
        // Filled in the iteration order of the read groups, not of kGroups, because the timed loop
        // pairs texts and point lists by position alone. Each read group must therefore match one
        // entry of kGroups, or the later texts would shift.
        for (const auto& [key, list] : *groups) {
            for (const Group& g : kGroups) {
                if (g.cid2 == key.Cid2) infos[v].push_back(std::string(infoOf(g).size(), v ? '2' : '1'));
            }
        }
    }
    int turn = 0;
    for (auto _ : state) {
        // With arg 1 the turns go 0, 1, 0, 1, so a byte reads "11", then "22", and differs from
        // the previous pass. With arg 0 the same text returns each time, and only the first pass
        // brings new values.
        const auto& info = infos[state.range(0) != 0 ? (turn++ & 1) : 0];
        std::size_t i = 0;
        for (const auto& [key, list] : *groups) device->resolveData(info[i++], list);
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ResolveCycle)->Arg(0)->Arg(1);

}  // namespace
