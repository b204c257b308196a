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
    Result<void> Run() override { return {}; }
    void SetDeviceState(bool) override {}
    void Stop() override {}
};

// Quiet logger: evaluation must not be measured through log writes.
struct NullCore : core::LogCore {
    bool Enabled(core::Level) const override { return false; }
    void Write(const core::Entry&) override {}
};

constexpr int kPoints = 100;

std::shared_ptr<BenchDevice> makeDevice() {
    core::AppLogger().SetCore(std::make_shared<NullCore>());
    protocol::base::Device row;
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

}  // namespace
