#include "protocol/base/base_device.h"

#include <functional>
#include <string_view>

#include "core/logger.h"
#include "protocol/base/number_text.h"

namespace ranvex::protocol::base {

namespace {

// Writes the value-change settings of the thresholds into the rows they name.
void applyVcThresholds(PointRows& rows, const VcThresholdMap& vc) {
    for (auto& p : rows) {
        auto it = vc.find(p.Code);
        if (it == vc.end()) continue;
        p.UseValueChange = true;
        p.VcDurationCycle = it->second.DurationCycle;
        p.VcLevel = it->second.StatusLevel;
        p.VcContent = it->second.Content;
    }
}

ThresholdLimits::Text readLimit(const std::string& text, double& number) {
    if (text.empty()) return ThresholdLimits::Text::None;
    auto v = ParseNumber(text);
    if (!v) return ThresholdLimits::Text::Bad;
    number = *v;
    return ThresholdLimits::Text::Number;
}

ThresholdLimits readThreshold(const AlarmThreshold& t) {
    ThresholdLimits l;
    using Kind = ThresholdLimits::Kind;
    l.Type = t.Type == "0" ? Kind::Status : t.Type == "1" ? Kind::Limits : t.Type == "2" ? Kind::Script : Kind::Other;
    l.TopLimit = t.TopLimit;
    l.BottomLimit = t.BottomLimit;
    l.UpperState = readLimit(t.UpperLimit, l.Upper);
    l.LowerState = readLimit(t.LowerLimit, l.Lower);
    l.TopRecoverState = readLimit(t.TopRecover, l.TopRecover);
    l.BottomRecoverState = readLimit(t.BottomRecover, l.BottomRecover);
    return l;
}

std::size_t codeHash(std::string_view code) { return std::hash<std::string_view>{}(code); }

}  // namespace

ThresholdSet::ThresholdSet(ThresholdMap map) : map_(std::move(map)) {
    std::size_t total = 0;
    for (const auto& [code, list] : map_) total += list.size();
    limits_.reserve(total);  // never reallocated: the entries point into it
    entries_.reserve(map_.size());
    for (const auto& [code, list] : map_) {
        if (list.empty()) continue;
        entries_.push_back({code, {&list, limits_.data() + limits_.size()}});
        for (const auto& t : list) limits_.push_back(readThreshold(t));
    }
    if (entries_.empty()) return;
    std::size_t size = 1;
    while (size < 2 * entries_.size()) size *= 2;
    slots_.resize(size);
    for (std::size_t e = 0; e < entries_.size(); ++e) {
        const std::size_t h = codeHash(entries_[e].Code);
        std::size_t i = h & (size - 1);
        while (slots_[i].Index != 0) i = (i + 1) & (size - 1);
        slots_[i] = {h, static_cast<std::uint32_t>(e + 1)};
    }
}

const ThresholdSet::Entry* ThresholdSet::Find(const std::string& pointCode) const {
    if (slots_.empty()) return nullptr;
    const std::size_t h = codeHash(pointCode);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.Index == 0) return nullptr;
        if (s.Hash == h && entries_[s.Index - 1].Code == pointCode) return &entries_[s.Index - 1].Thresholds;
    }
}

void SplitThresholds(const std::vector<AlarmThreshold>& all, ThresholdMap& thresholds, VcThresholdMap& vc) {
    for (const auto& t : all) {
        if (t.Type == "3") {
            vc.insert_or_assign(t.PointCode, t);
        } else {
            thresholds[t.PointCode].push_back(t);
        }
    }
}

BaseDevice::BaseDevice(std::string piCode, base::Device device, std::int64_t period,
                       std::vector<base::Point> points)
    : PiCode(std::move(piCode)),
      Period(period),
      config_([&] {
          auto rows = SharePointRows(device.ModelCode, std::move(points));
          return std::make_shared<const DeviceConfig>(DeviceConfig{std::move(device), std::move(rows)});
      }()),
      thresholdSet_(std::make_shared<const ThresholdSet>(ThresholdMap{})),
      stores_(DefaultStores()),
      now_([] { return SystemClock::now(); }) {}

BaseDevice::~BaseDevice() { StopPushAndWait(); }

std::shared_ptr<const DeviceConfig> BaseDevice::Config() const {
    std::lock_guard lock(configMu_);
    return config_;
}

std::shared_ptr<const base::Device> BaseDevice::DeviceRow() const {
    auto c = Config();
    return {c, &c->Device};
}

SharedPointRows BaseDevice::Points() const { return Config()->Points; }

void BaseDevice::publish(std::shared_ptr<const DeviceConfig> next) {
    std::lock_guard lock(configMu_);
    config_ = std::move(next);
}

void BaseDevice::SetStores(std::shared_ptr<const EngineStores> stores) { stores_ = std::move(stores); }
void BaseDevice::SetClock(std::function<SystemClock::time_point()> now) { now_ = std::move(now); }
const EngineStores& BaseDevice::stores() const { return *stores_; }
BaseDevice::SystemClock::time_point BaseDevice::now() const { return now_(); }

void BaseDevice::SetThresholds(ThresholdMap thresholds) {
    // The limit texts are read here, once, instead of at every evaluation.
    auto next = std::make_shared<const ThresholdSet>(std::move(thresholds));
    std::unique_lock lock(thresholdMutex);
    thresholdSet_ = std::move(next);
}

std::shared_ptr<const ThresholdSet> BaseDevice::thresholdSet() const {
    std::shared_lock lock(thresholdMutex);
    return thresholdSet_;
}

std::shared_ptr<const ThresholdMap> BaseDevice::Thresholds() const {
    auto set = thresholdSet();
    return {set, &set->Map()};
}

void BaseDevice::SetVcThresholds(const VcThresholdMap& vc) {
    if (vc.empty()) return;
    auto next = std::make_shared<DeviceConfig>(*Config());
    PointRows rows = *next->Points;
    applyVcThresholds(rows, vc);
    next->Points = SharePointRows(next->Device.ModelCode, std::move(rows));
    publish(std::move(next));
}

Result<void> BaseDevice::InitDeviceThresholds(const std::string& modelCode, const std::string& deviceCode) {
    if (!stores().QueryThresholds) return Fail(ErrorKind::Closed, "threshold store is not bound");
    auto all = stores().QueryThresholds(modelCode, deviceCode);
    if (!all) return Fail(all.error());
    ThresholdMap thresholds;
    VcThresholdMap vc;
    SplitThresholds(*all, thresholds, vc);
    SetThresholds(std::move(thresholds));
    SetVcThresholds(vc);
    (void)InitAlarmRecord();
    return {};
}

Result<void> BaseDevice::InitAlarmRecord() {
    std::lock_guard alarmLock(alarmMutex);
    std::lock_guard recordLock(alarmRecordMutex);
    alarmRecordMap_.clear();
    if (!stores().QueryAlarms) return Fail(ErrorKind::Closed, "alarm store is not bound");
    auto alarms = stores().QueryAlarms(DeviceRow()->Code, "0", {"device", "point"});
    if (!alarms) return Fail(alarms.error());
    for (const auto& a : *alarms) {
        AlarmRecord fresh{a.Level, std::nullopt, 1, "," + a.Level + ","};
        if (a.Type != "point") {
            alarmRecordMap_.insert_or_assign("__STATE__", fresh);
            continue;
        }
        auto it = alarmRecordMap_.find(a.PointCode);
        if (it != alarmRecordMap_.end()) {
            it->second.HadAlarmLevel += a.Level + ",";
        } else {
            alarmRecordMap_.emplace(a.PointCode, fresh);
        }
    }
    return {};
}

void BaseDevice::ClearAlarmRecord(const std::string& key, const std::string& level) {
    std::lock_guard lock(alarmRecordMutex);
    auto it = alarmRecordMap_.find(key);
    if (it == alarmRecordMap_.end()) return;
    const std::string needle = "," + level + ",";
    std::string& had = it->second.HadAlarmLevel;
    if (had.find(needle) == std::string::npos) return;
    // Non-overlapping matches, left to right: clearing 2 from ",2,2," leaves ",2,".
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = had.find(needle, pos);
        if (hit == std::string::npos) break;
        out.append(had, pos, hit - pos);
        out.push_back(',');
        pos = hit + needle.size();
    }
    out.append(had, pos, std::string::npos);
    had = std::move(out);
    it->second.DurationCycle = 0;
}

std::optional<AlarmRecord> BaseDevice::GetAlarmRecord(const std::string& key) const {
    std::lock_guard lock(alarmRecordMutex);
    auto it = alarmRecordMap_.find(key);
    if (it == alarmRecordMap_.end()) return std::nullopt;
    return it->second;
}

bool BaseDevice::needRunRefreshConfig() {
    std::lock_guard lock(refreshConfigMutex);
    if (refreshConfigCount_ <= 0) {
        refreshConfigCount_ = 1;
        return true;
    }
    refreshConfigCount_ = 2;
    return false;
}

bool BaseDevice::needNextRunRefreshConfig() {
    std::lock_guard lock(refreshConfigMutex);
    refreshConfigCount_ -= 1;
    if (refreshConfigCount_ > 0) {
        refreshConfigCount_ = 1;
        return true;
    }
    refreshConfigCount_ = 0;
    return false;
}

int BaseDevice::RefreshConfigCount() const {
    std::lock_guard lock(refreshConfigMutex);
    return refreshConfigCount_;
}

bool BaseDevice::TryBeginCollect() {
    std::lock_guard lock(refreshConfigMutex);
    if (DeviceRow()->State != 1 || refreshConfigCount_ >= 1) return false;
    CollectDataFlag.store(true);
    return true;
}

void BaseDevice::UpdateConfig(std::function<void()> beforeRefresh, std::function<void()> afterRefresh) {
    if (!needRunRefreshConfig()) return;
    auto& log = core::AppLogger();
    do {
        const std::string code = DeviceRow()->Code;
        log.Info("开始刷新设备(code=" + code + ")配置");
        if (beforeRefresh) beforeRefresh();

        const std::string queryFailed = "刷新设备(code=" + code + ")配置时查询设备配置发生异常，此设备的配置刷新失败";
        Result<base::Device> row = stores().QueryDeviceByCode
                                                 ? stores().QueryDeviceByCode(code)
                                                 : Result<base::Device>(Fail(ErrorKind::Closed, "device store is not bound"));
        if (!row) {
            log.Error(queryFailed, {{"error", row.error().message}});
            continue;
        }
        if (row->State != 1) {
            auto next = std::make_shared<DeviceConfig>(*Config());
            next->Device.State = 0;
            publish(std::move(next));
            if (beforeRefresh) beforeRefresh();
            continue;
        }
        auto points = stores().QueryPoints ? stores().QueryPoints(row->ModelCode, row->Code)
                                           : Result<std::vector<base::Point>>(
                                                 Fail(ErrorKind::Closed, "point store is not bound"));
        if (!points) {
            log.Error(queryFailed, {{"error", points.error().message}});
            continue;
        }
        auto all = stores().QueryThresholds ? stores().QueryThresholds(row->ModelCode, row->Code)
                                            : Result<std::vector<AlarmThreshold>>(
                                                  Fail(ErrorKind::Closed, "threshold store is not bound"));
        if (!all) {
            log.Error("刷新设备(code=" + code + ")的阈值配置发生异常，此设备的任务启动失败",
                      {{"error", all.error().message}});
            continue;
        }
        ThresholdMap thresholds;
        VcThresholdMap vc;
        SplitThresholds(*all, thresholds, vc);

        // The rows take their value-change settings before they are published, so that a
        // reader sees the whole old or the whole new list.
        applyVcThresholds(*points, vc);
        auto rows = SharePointRows(row->ModelCode, std::move(*points));

        while (CollectDataFlag.load()) std::this_thread::sleep_for(refreshPoll_);
        publish(std::make_shared<const DeviceConfig>(DeviceConfig{std::move(*row), std::move(rows)}));
        SetThresholds(std::move(thresholds));
        if (afterRefresh) afterRefresh();
        log.Info("完成刷新设备(code=" + DeviceRow()->Code + ")配置");
    } while (needNextRunRefreshConfig());
}

}  // namespace ranvex::protocol::base
