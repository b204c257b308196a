// Store throughput: single alarm inserts, point batches, reads by owner, JSON forms.
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "models/alarm/alarm.h"
#include "models/config/point.h"
#include "platform/orm/database.h"
#include "platform/orm/json.h"

namespace {

namespace orm = ranvex::platform::orm;
using ranvex::models::alarm::Alarm;
using ranvex::models::config::Point;

// A database in its own temporary directory, so each benchmark run starts from empty tables and
// leaves no files behind.
struct Store {
    std::string dir;
    std::shared_ptr<orm::Database> db;
    Store() {
        // A writable array, because mkdtemp replaces the trailing X characters in place.
        char tmpl[] = "/tmp/ranvex-benchXXXXXX";
        dir = mkdtemp(tmpl);
        orm::Options o;
        o.path = dir + "/bench.db";
        db = *orm::Database::Open(o);
        (void)db->Migrate({&Point::Schema().info, &Alarm::Schema().info});
    }
    ~Store() {
        // Closed before the directory is removed, so that the files are not deleted under an open
        // database.
        db->Close();
        std::filesystem::remove_all(dir);
    }
};

// Name, code and start all follow i, so rows of one device differ: i = 7 gives "point 7", "p7" and
// start 7.
Point point(int i, const std::string& device) {
    Point p;
    p.Name = "point " + std::to_string(i);
    p.Code = "p" + std::to_string(i);
    p.DeviceCode = device;
    p.Function = "03";
    p.Start = i;
    p.Length = 1;
    p.DataType = 3;
    return p;
}

void BM_AlarmInsert(benchmark::State& state) {
    Store s;
    Alarm a;
    a.DeviceCode = "d";
    a.PointCode = "p";
    a.Type = "point";
    a.Level = "1";
    a.State = "0";
    a.StartTime = orm::Timestamp::Now();
    for (auto _ : state) {
        // The same object is inserted on every pass; clearing the ID keeps a value left by an
        // earlier insert from being reused.
        a.ID = 0;
        benchmark::DoNotOptimize(s.db->Write([&](orm::Session& x) { return x.Insert(a); }));
    }
}
BENCHMARK(BM_AlarmInsert)->Unit(benchmark::kMicrosecond);

void BM_PointBatchInsert(benchmark::State& state) {
    Store s;
    int round = 0;
    for (auto _ : state) {
        std::vector<Point> rows;
        // A new device each round ("d0", "d1", ...) keeps the repeated codes apart. Building the
        // rows is part of the measured time, and the table grows as rounds go on.
        std::string device = "d" + std::to_string(round++);
        for (int i = 0; i < state.range(0); ++i) rows.push_back(point(i, device));
        benchmark::DoNotOptimize(s.db->Write([&](orm::Session& x) { return x.InsertBatch(rows); }));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PointBatchInsert)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_PointsOfDevice(benchmark::State& state) {
    Store s;
    // Fills 20 * 250 = 5000 rows before timing, of which the query for "d7" matches 250, one in
    // 20.
    for (int d = 0; d < 20; ++d) {
        std::vector<Point> rows;
        for (int i = 0; i < 250; ++i) rows.push_back(point(i, "d" + std::to_string(d)));
        (void)s.db->Write([&](orm::Session& x) { return x.InsertBatch(rows); });
    }
    for (auto _ : state) {
        auto r = s.db->Read([](orm::Session& x) { return x.Find<Point>(orm::Where({orm::Eq("device_code", "d7")})); });
        benchmark::DoNotOptimize(r);
    }
    // Counts rows read, so 250 must follow the rows per device inserted above.
    state.SetItemsProcessed(state.iterations() * 250);
}
BENCHMARK(BM_PointsOfDevice)->Unit(benchmark::kMicrosecond);

// Times both directions together, object to JSON and back, without a database.
void BM_PointJson(benchmark::State& state) {
    auto p = point(1, "d");
    for (auto _ : state) {
        auto j = orm::ToJson(p);
        auto back = orm::FromJson<Point>(j);
        benchmark::DoNotOptimize(back);
    }
}
BENCHMARK(BM_PointJson);

}  // namespace
