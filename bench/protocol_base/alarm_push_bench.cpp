// Alarm evaluation and push encoding of one device with 100 points, stores in memory.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/logger.h"
#include "protocol/base/base_device.h"

namespace {

using namespace ranvex;
using protocol::base::AlarmThreshold;
using protocol::base::BaseDevice;
using protocol::base::EngineStores;
using protocol::base::PointData;

class BenchDevice final : public BaseDevice {
public:
    using BaseDevice::BaseDevice;
    ~BenchDevice() override { StopPushAndWait(); }
    void FinishCollectOper() override {}
    std::optional<std::string> GetData(const std::string&) override { return std::nullopt; }
    Result<protocol::DataMap> GetDataMap() override { return protocol::DataMap{}; }
    Result<void> Init() override { return {}; }
    Result<void> Push() override { return {}; }
    void SetDeviceState(bool) override {}
};

// Quiet logger: evaluation must not be measured through log writes.
struct NullCore : core::LogCore {
    bool Enabled(core::Level) const override { return false; }
    void Write(const core::Entry&) override {}
};

constexpr int kPoints = 100;

std::shared_ptr<BenchDevice> makeDevice(std::int64_t pushType = 0) {
    core::AppLogger().SetCore(std::make_shared<NullCore>());
    protocol::base::Device row;
    row.PushType = pushType;
    row.Code = "bench-dev";
    row.Name = "bench";
    row.State = 1;
    std::vector<protocol::base::Point> points;
    protocol::base::ThresholdMap thresholds;
    for (int i = 0; i < kPoints; ++i) {
        protocol::base::Point p;
        p.Code = "p" + std::to_string(i);
        p.Name = "point " + std::to_string(i);
        p.UseAlarm = true;
        points.push_back(p);
        AlarmThreshold t;
        t.PointCode = p.Code;
        t.Type = "1";
        t.TopLimit = 80;
        t.BottomLimit = 10;
        t.TopLevel = "2";
        t.BottomLevel = "2";
        t.TopRecover = "75";
        t.BottomRecover = "15";
        t.Content = "${value} out of range";
        thresholds[p.Code].push_back(t);
    }
    auto dev = std::make_shared<BenchDevice>("bench-pi", row, 1000, points);
    auto stores = std::make_shared<EngineStores>();
    stores->AddAlarm = [](protocol::base::Alarm& a) -> Result<void> {
        a.ID = 1;
        return {};
    };
    stores->RecoverAlarm = [](const protocol::base::Alarm&) -> Result<void> { return {}; };
    dev->SetStores(stores);
    dev->SetThresholds(std::move(thresholds));
    return dev;
}

// The device's rows outlive the benchmark's evaluations: nothing refreshes them.
std::vector<PointData> cycle(const std::shared_ptr<BenchDevice>& dev, const std::string& value) {
    std::vector<PointData> out;
    for (const auto& p : *dev->Points()) out.push_back({&p, value});
    return out;
}

// Values inside the limits: every threshold is checked, nothing is raised.
void BM_AnalysisAlarmQuiet(benchmark::State& state) {
    auto dev = makeDevice();
    auto quiet = cycle(dev, "42.5");
    for (auto _ : state) dev->AnalysisAlarm(quiet);
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_AnalysisAlarmQuiet);

// Every point raised and recovered in turn: the alarm path with records and stores.
void BM_AnalysisAlarmRaiseRecover(benchmark::State& state) {
    auto dev = makeDevice();
    auto high = cycle(dev, "95");
    auto normal = cycle(dev, "50");
    bool up = false;
    for (auto _ : state) {
        dev->AnalysisAlarm(up ? normal : high);
        up = !up;
    }
    state.SetItemsProcessed(state.iterations() * kPoints);
}
BENCHMARK(BM_AnalysisAlarmRaiseRecover);

// A data push of 100 values: JSON encoding and the live-channel hand-off (no clients, no queue).
void BM_PushDataEncode(benchmark::State& state) {
    auto dev = makeDevice();
    protocol::DataMap data;
    for (int i = 0; i < kPoints; ++i) data["p" + std::to_string(i)] = std::to_string(i * 1.25);
    data["__STATE__"] = "1";
    data["__TIME__"] = "2026-12-16 05:40:00.123";
    for (auto _ : state) dev->PushData(data);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PushDataEncode);

// The change push of one data unit of 48 changed values (codes p1..p48 in address order, not
// in byte order), as a driver makes it: filling a map, or a change list.
constexpr int kUnit = 48;
std::vector<std::string> unitCodes() {
    std::vector<std::string> codes;
    for (int i = 1; i <= kUnit; ++i) codes.push_back("p" + std::to_string(i));
    return codes;
}
std::vector<std::string> unitValues() {
    std::vector<std::string> values;
    for (int i = 1; i <= kUnit; ++i) values.push_back(std::to_string(i) + ".25");
    return values;
}

void BM_ChangePushMap(benchmark::State& state) {
    auto dev = makeDevice(2);
    const auto codes = unitCodes();
    const auto values = unitValues();
    for (auto _ : state) {
        protocol::DataMap changes;
        for (int i = 0; i < kUnit; ++i) changes.insert_or_assign(codes[i], values[i]);
        dev->PushDataChange(changes);
    }
    state.SetItemsProcessed(state.iterations() * kUnit);
}
BENCHMARK(BM_ChangePushMap);

// Change pushes of one unit of codes, round after round, on the device `dev` holds once the
// rounds begin.
void changePushRounds(benchmark::State& state, const std::shared_ptr<BenchDevice>& dev) {
    const auto codes = unitCodes();
    const auto values = unitValues();
    for (auto _ : state) {
        protocol::base::ChangeList changes;
        changes.Reserve(kUnit);
        for (int i = 0; i < kUnit; ++i) changes.Add(codes[i], values[i]);
        dev->PushChangeList(changes);
    }
    state.SetItemsProcessed(state.iterations() * kUnit);
}

void BM_ChangePushList(benchmark::State& state) { changePushRounds(state, makeDevice(2)); }
BENCHMARK(BM_ChangePushList);

// The same change push made by several decoding threads of one device at once, as the
// answers of its groups are decoded side by side: the pushes of a device take their turns.
void BM_ChangePushListThreads(benchmark::State& state) {
    static std::shared_ptr<BenchDevice> shared;
    if (state.thread_index() == 0) shared = makeDevice(2);
    changePushRounds(state, shared);
}
BENCHMARK(BM_ChangePushListThreads)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace
