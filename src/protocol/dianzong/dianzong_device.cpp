#include "protocol/dianzong/dianzong_device.h"

#include <thread>

#include "core/logger.h"
#include "global/worker_pool.h"
#include "protocol/base/value_formula.h"
#include "protocol/dianzong/point_decoder.h"

namespace ranvex::protocol::dianzong {

using internal::dianzong::ProtocolDataUnit;
using models::config::Point;

namespace {
core::Logger& logger() { return core::AppLogger(); }
}  // namespace

DianzongDevice::DianzongDevice(std::string piCode, models::config::Device device, std::int64_t period,
                               std::vector<Point> points)
    : BaseDevice(std::move(piCode), std::move(device), period, std::move(points)),
      dataMap_(std::make_shared<ValueMap>()),
      readGroupMap_(std::make_shared<const ReadGroupMap>()) {}

DianzongDevice::~DianzongDevice() { StopPushAndWait(); }

void DianzongDevice::FinishCollectOper() {
    ResolveTimeAndContinuePush([this](const std::string& t) { values()->Set("__TIME__", t); },
                               [this] { return GetDataMap(); });
}

std::optional<std::string> DianzongDevice::GetData(const std::string& code) { return values()->Get(code); }

Result<DataMap> DianzongDevice::GetDataMap() {
    DataMap out;
    for (auto& [k, v] : values()->Items()) out.emplace(std::move(k), std::move(v));
    return out;
}

Result<void> DianzongDevice::Init() {
    {
        auto fresh = std::make_shared<ValueMap>();
        std::lock_guard lock(dataMapMu_);
        dataMap_ = std::move(fresh);
    }
    auto cfg = Config();
    readIntervalMs_.store(cfg->Device.ReadInterval);
    offlineSkipPeriod_.store(cfg->Device.OfflineRetryPeriod);
    auto groups = std::make_shared<const ReadGroupMap>(BuildReadGroups(Points()));
    // Without a read point no group stays: a refresh that removed the points stops their reads.
    if (groups->empty()) logger().Error("设备(code=" + cfg->Device.Code + ")中的没有配置有效的数据读取点位");
    std::lock_guard lock(groupsMu_);
    readGroupMap_ = std::move(groups);
    return {};
}

std::shared_ptr<const ReadGroupMap> DianzongDevice::ReadGroups() const {
    std::lock_guard lock(groupsMu_);
    return readGroupMap_;
}

Result<void> DianzongDevice::Push() { return PushDataTask(SelfDataSource()); }

void DianzongDevice::SetDeviceState(bool offline) {
    auto map = values();
    const std::string old = map->Get("__STATE__").value_or("");
    DataMap changes;
    if (offline) {
        map->Set("__STATE__", "0");
        const bool changed = old != "0";
        if (changed) changes["__STATE__"] = "0";
        for (const Point& p : *Points()) {
            if (p.OfflineValue.empty()) continue;
            map->Set(p.Code, p.OfflineValue);
            if (changed) changes[p.Code] = p.OfflineValue;
        }
    } else {
        map->Set("__STATE__", "1");
        if (old != "1") changes["__STATE__"] = "1";
        ResetOfflineDurationCycle();
    }
    PushDataChange(changes);
}

bool DianzongDevice::NeedSkip() {
    if (values()->Get("__STATE__").value_or("") == "0" && offlineSkipPeriod_.load() > 0) {
        offlineSkipPeriod_.fetch_sub(1);
        return true;
    }
    offlineSkipPeriod_.store(DeviceRow()->OfflineRetryPeriod);
    return false;
}

void DianzongDevice::ResolveOffline() {
    if (!IsOffline()) return;
    if (DeviceRow()->OfflineAlarmFlag) {
        DeviceOfflineAlarm([this] { SetDeviceState(true); });
    } else {
        SetDeviceState(true);
    }
}

bool DianzongDevice::CollectData(const RequestFn& send, WaitGroup& wait, const std::function<void()>& beforeRequest) {
    bool result = false;
    try {
        result = collect(send, beforeRequest);
    } catch (const std::exception& e) {
        logger().Error(std::string("读取设备数据发生异常") + e.what());
        result = false;
    } catch (...) {
        logger().Error("读取设备数据发生异常unknown exception");
        result = false;
    }
    EndCollect();
    wait.Done();
    return result;
}

bool DianzongDevice::collect(const RequestFn& send, const std::function<void()>& beforeRequest) {
    auto row = DeviceRow();
    if (row->State != 1) return false;
    if (!TryBeginCollect()) {
        logger().Info("设备(code=" + row->Code + ")的配置需要进行刷新，跳过此次采集");
        return false;
    }
    row = DeviceRow();  // no refresh replaces it while the collection runs

    // A SlaveId beyond eight bits would address another device on the line.
    const auto adr = ParseDecimal(row->SlaveId);
    if (!adr || *adr < 0 || *adr > 255) {
        logger().Error("读取设备的SlaveId时发生异常,请检查配置",
                       {{"DeviceCode", row->Code},
                        {"SlaveId", row->SlaveId},
                        {"error", "parsing \"" + row->SlaveId + "\": not an address from 0 to 255"}});
        return false;
    }

    auto groups = ReadGroups();
    std::size_t failures = 0;
    WaitGroup jobs;
    // Decoding jobs borrow this device; every one is awaited, also on an exception.
    struct AwaitJobs {
        WaitGroup& jobs;
        ~AwaitJobs() { jobs.Wait(); }
    } awaitJobs{jobs};
    auto pool = global::WorkerPool();

    for (const auto& [key, points] : *groups) {
        if (beforeRequest) beforeRequest();
        const auto interval = readIntervalMs_.load();
        if (interval > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
        auto answer = send(ProtocolDataUnit{key.Version, static_cast<std::uint8_t>(*adr), key.Cid1, key.Cid2,
                                            key.CommdInfo, {}});
        if (!answer) {
            logger().Error("设备" + row->Name + "使用电总协议读取数据发生异常", {{"error", answer.error().message}});
            ++failures;
            continue;
        }
        auto info = std::make_shared<std::string>(std::move(answer->Data));
        const auto* group = &points;
        auto job = [this, info, group, groups, &jobs] {
            resolveData(*info, *group);
            jobs.Done();
        };
        jobs.Add();
        // A refused task is decoded here, so the cycle never waits for a task that never runs.
        if (!pool || !pool->Submit(job)) job();
    }
    jobs.Wait();

    const bool allFailed = failures == groups->size();
    if (allFailed) {
        ResolveOffline();
    } else if (row->OfflineAlarmFlag) {
        RecoverDeviceOfflineAlarm([this] { SetDeviceState(false); });
    } else {
        SetDeviceState(false);
    }
    FinishCollectOper();
    return allFailed;
}

void DianzongDevice::resolveData(const std::string& info, const std::vector<std::shared_ptr<const Point>>& points) {
    const std::string deviceCode = DeviceRow()->Code;
    try {
        auto map = values();
        DataMap changes;
        std::vector<base::PointData> alarmList;
        for (const auto& pp : points) {
            const Point& p = *pp;
            auto decoded = DecodePoint(p, info, deviceCode);
            if (!decoded) {
                if (decoded.error().error.empty()) {
                    logger().Error(decoded.error().message);
                } else {
                    logger().Error(decoded.error().message, {{"error", decoded.error().error}});
                }
                continue;
            }
            std::string value = std::move(*decoded);
            if (!p.ValueFormula.empty()) {
                auto f = base::ApplyValueFormula(p.ValueFormula, value);
                if (f) {
                    value = std::move(*f);
                } else {
                    logger().Error("设备(code=" + deviceCode + ")下点位(code=" + p.Code + ")读取的数据使用公式" +
                                       p.ValueFormula + "进行格式化时发生异常",
                                   {{"error", f.error().message}});
                }
            }
            const std::string old = map->Get(p.Code).value_or("");
            map->Set(p.Code, value);
            if (value != old) changes[p.Code] = value;
            if (p.UseAlarm || p.UseValueChange) alarmList.push_back({p, value});
            logger().Info("设备(code=" + deviceCode + ")下点位(code=" + p.Code + ")读取的数据:" + value);
        }
        PushDataChange(changes);
        if (!alarmList.empty()) AnalysisAlarm(alarmList);
    } catch (const std::exception& e) {
        logger().Error("处理设备(code=" + deviceCode + ")的数据发生异常:" + e.what());
    } catch (...) {
        logger().Error("处理设备(code=" + deviceCode + ")的数据发生异常:unknown exception");
    }
}

}  // namespace ranvex::protocol::dianzong
