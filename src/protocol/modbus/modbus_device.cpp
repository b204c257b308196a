#include "protocol/modbus/modbus_device.h"

#include <thread>

#include "core/logger.h"
#include "global/worker_pool.h"
#include "internal/modbus/client.h"
#include "protocol/base/value_formula.h"
#include "protocol/modbus/point_decoder.h"
#include "protocol/modbus/read_group.h"
#include "protocol/modbus/slave_id.h"

namespace ranvex::protocol::modbus {

using models::config::Point;

namespace {

core::Logger& logger() { return core::AppLogger(); }

bool isReadFunction(const std::string& f) { return f == "01" || f == "02" || f == "03" || f == "04"; }
bool isControlFunction(const std::string& f) { return f == "05" || f == "06" || f == "15" || f == "16"; }

internal::modbus::Outcome<internal::modbus::Bytes> readGroup(internal::modbus::client& c, const std::string& fn,
                                                             uint8_t slave, const ReadFunctionGroup& g) {
    const auto start = static_cast<uint16_t>(g.Start);
    const auto length = static_cast<uint16_t>(g.Length);
    if (fn == "01") return c.ReadCoils(slave, start, length);
    if (fn == "02") return c.ReadDiscreteInputs(slave, start, length);
    if (fn == "03") return c.ReadHoldingRegisters(slave, start, length);
    return c.ReadInputRegisters(slave, start, length);
}

}  // namespace

ReadFunctionMap BuildReadFunctionMap(const std::string& deviceCode,
                                     const std::shared_ptr<const std::vector<Point>>& points) {
    std::map<std::string, std::vector<std::size_t>> byFunction;
    for (std::size_t i = 0; i < points->size(); ++i) {
        const Point& p = (*points)[i];
        if (isReadFunction(p.Function)) {
            byFunction[p.Function].push_back(i);
        } else if (isControlFunction(p.Function)) {
            logger().Info("设备(code=" + deviceCode + ")中控制点位(code=" + p.Code + ")配置的Function:" + p.Function);
        } else {
            logger().Error("不支持设备(code=" + deviceCode + ")中点位(code=" + p.Code + ")配置的Function:" + p.Function);
        }
    }
    ReadFunctionMap out;
    if (byFunction.empty()) {
        logger().Error("设备(code=" + deviceCode + ")中的没有配置有效的Function的点位");
        return out;
    }
    for (const auto& [fn, indexes] : byFunction) {
        std::vector<GroupSpan> spans;
        for (std::size_t i : indexes) {
            const Point& p = (*points)[i];
            spans.push_back({p.Start, p.Length, p.ReadSeparately});
        }
        auto& groups = out[fn];
        for (const SpanGroup& sg : BuildReadGroups(spans, ReadLimit(fn))) {
            ReadFunctionGroup g{{}, sg.ReadSeparately, sg.Start, sg.Length};
            for (std::size_t m : sg.Members) {
                // Shares ownership of the whole point list the groups were made from.
                g.Points.emplace_back(points, &(*points)[indexes[m]]);
            }
            groups.push_back(std::move(g));
        }
    }
    return out;
}

FailureEffect ClassifyFailure(const internal::modbus::Failure& f) {
    using internal::modbus::Source;
    if (f.tranId) {
        if (f.tranId->ResTranId < f.tranId->ReqTranId) return {true, true};
        return {};
    }
    if (f.source == Source::Serial && (f.kind == ErrorKind::Busy || f.kind == ErrorKind::Closed)) return {false, true};
    if (f.source == Source::Network && (f.kind != ErrorKind::Read || f.kind == ErrorKind::Timeout)) return {false, true};
    return {};
}

ModbusDevice::ModbusDevice(std::string piCode, models::config::Device device, std::int64_t period,
                           std::vector<Point> points)
    : BaseDevice(std::move(piCode), std::move(device), period, std::move(points)),
      dataMap_(std::make_shared<ValueMap>()),
      readFunctionMap_(std::make_shared<const ReadFunctionMap>()) {}

ModbusDevice::~ModbusDevice() { StopPushAndWait(); }

void ModbusDevice::FinishCollectOper() {
    ResolveTimeAndContinuePush([this](const std::string& t) { setTime(t); }, [this] { return GetDataMap(); });
}

std::optional<std::string> ModbusDevice::GetData(const std::string& code) { return values()->Get(code); }

Result<DataMap> ModbusDevice::GetDataMap() {
    DataMap out;
    for (auto& [k, v] : values()->Items()) out.emplace(std::move(k), std::move(v));
    return out;
}

Result<void> ModbusDevice::Init() {
    {
        auto fresh = std::make_shared<ValueMap>();
        std::lock_guard lock(dataMapMu_);
        dataMap_ = std::move(fresh);
    }
    auto cfg = Config();
    readIntervalMs_.store(cfg->Device.ReadInterval);
    offlineSkipPeriod_.store(cfg->Device.OfflineRetryPeriod);
    // A configuration without a readable point leaves no groups, so no removed point is
    // read any longer.
    auto groups = std::make_shared<const ReadFunctionMap>(BuildReadFunctionMap(cfg->Device.Code, Points()));
    std::lock_guard lock(groupsMu_);
    readFunctionMap_ = std::move(groups);
    return {};
}

std::shared_ptr<const ReadFunctionMap> ModbusDevice::ReadFunctions() const {
    std::lock_guard lock(groupsMu_);
    return readFunctionMap_;
}

Result<void> ModbusDevice::Push() { return PushDataTask(SelfDataSource()); }

Result<void> ModbusDevice::Run() {
    runFlag_.store(true);
    (void)Init();
    logger().Error("未获取到连接");
    return Fail(ErrorKind::Closed, "未获取到连接");
}

void ModbusDevice::Stop() { runFlag_.store(false); }

void ModbusDevice::SetDeviceState(bool offline) {
    auto map = values();
    const std::string old = map->Get("__STATE__").value_or("");
    DataMap changes;
    if (offline) {
        map->Set("__STATE__", "0");
        const bool changed = old != "0";
        if (changed) changes["__STATE__"] = "0";
        for (const Point& p : *Points()) {
            if (!isReadFunction(p.Function) || p.OfflineValue.empty()) continue;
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

bool ModbusDevice::NeedSkip() {
    if (values()->Get("__STATE__").value_or("") == "0" && offlineSkipPeriod_.load() > 0) {
        offlineSkipPeriod_.fetch_sub(1);
        return true;
    }
    offlineSkipPeriod_.store(DeviceRow()->OfflineRetryPeriod);
    return false;
}

void ModbusDevice::ResolveOffline() {
    if (!IsOffline()) return;
    if (DeviceRow()->OfflineAlarmFlag) {
        DeviceOfflineAlarm([this] { SetDeviceState(true); });
    } else {
        SetDeviceState(true);
    }
}

bool ModbusDevice::CollectData(ModbusHandler& handler, WaitGroup& wait, const std::function<void()>& drainWrites) {
    bool result = false;
    try {
        result = collect(handler, drainWrites);
    } catch (const std::exception& e) {
        logger().Error(std::string("读取设备数据发生异常") + e.what());
    } catch (...) {
        logger().Error("读取设备数据发生异常unknown exception");
    }
    EndCollect();
    wait.Done();
    return result;
}

bool ModbusDevice::collect(ModbusHandler& handler, const std::function<void()>& drainWrites) {
    auto row = DeviceRow();
    if (row->State != 1) return false;
    if (!TryBeginCollect()) {
        logger().Info("设备(code=" + row->Code + ")的配置需要进行刷新，跳过此次采集");
        return false;
    }
    row = DeviceRow();  // the row the collection runs with; no refresh replaces it now

    auto slave = ParseSlaveId(row->SlaveId);
    if (!slave) {
        logger().Error("读取设备的SlaveId时发生异常,请检查配置",
                       {{"DeviceCode", row->Code},
                        {"SlaveId", row->SlaveId},
                        {"error", "parsing \"" + row->SlaveId + "\": not a slave address from 0 to 255"}});
        FinishCollectOper();
        return false;
    }

    auto groups = ReadFunctions();
    internal::modbus::client c(handler.GetHandler());
    std::size_t failures = 0, total = 0;
    bool fast = false, result = false;

    // Decoding jobs borrow this device; every one is awaited before the poll ends,
    // also when the poll is left by an exception.
    WaitGroup jobs;
    struct AwaitJobs {
        WaitGroup& jobs;
        ~AwaitJobs() { jobs.Wait(); }
    } awaitJobs{jobs};
    auto pool = global::WorkerPool();

    for (const auto& [fn, list] : *groups) {
        if (drainWrites) drainWrites();
        total += list.size();
        for (const ReadFunctionGroup& g : list) {
            handler.Lock();
            const auto interval = readIntervalMs_.load();
            if (interval > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
            auto answer = readGroup(c, fn, *slave, g);
            handler.Unlock();

            if (answer) {
                auto bytes = std::make_shared<internal::modbus::Bytes>(std::move(*answer));
                const ReadFunctionGroup* group = &g;
                auto job = [this, bytes, group, groups, &jobs] {
                    resolveData(*bytes, *group);
                    jobs.Done();
                };
                jobs.Add();
                if (!pool || !pool->Submit(job)) {
                    // Without a pool the group is decoded here, so its values are not lost.
                    job();
                }
                continue;
            }

            const auto& err = answer.error();
            logger().Error("设备(code=" + row->Code + ")使用功能码" + fn + "读取数据发生通信异常", {{"error", err.message}});
            const FailureEffect effect = ClassifyFailure(err);
            if (effect.lateAnswer) {
                logger().Error("设备(code=" + row->Code + ")使用功能码" + fn +
                               "读取数据发生异常，设备响应数据时间大于超时时间，数据读取失败，请增加通信超时时间");
            }
            if (effect.reopen) {
                (void)handler.GetHandler().Close();
                result = true;
            }
            ++failures;
            if (row->FastOfflineNum > 0 && static_cast<std::int64_t>(failures) >= row->FastOfflineNum) {
                logger().Error("设备" + row->Name + "触发了快速掉线，通信异常次数为" + std::to_string(failures));
                fast = true;
                break;
            }
        }
    }
    jobs.Wait();

    if (failures == total || fast) {
        ResolveOffline();
    } else if (row->OfflineAlarmFlag) {
        RecoverDeviceOfflineAlarm([this] { SetDeviceState(false); });
    } else {
        SetDeviceState(false);
    }
    FinishCollectOper();
    return result;
}

void ModbusDevice::resolveData(const std::vector<std::uint8_t>& answer, const ReadFunctionGroup& group) {
    const std::string deviceCode = DeviceRow()->Code;
    try {
        if (group.Points.empty()) return;
        const int64_t base = group.Points.front()->Start;
        auto map = values();
        DataMap changes;
        std::vector<base::PointData> alarmList;
        for (const auto& pp : group.Points) {
            const Point& p = *pp;
            const std::string prefix = "设备(code=" + deviceCode + ")下点位(code=" + p.Code + ")";
            Decoded d = DecodePointValue(answer, base,
                                         {p.Function, p.Start, p.Length, p.DataType, p.BinaryPosition, p.BinaryLength});
            if (d.Outcome == DecodeOutcome::BadType) {
                logger().Error(prefix + "读取的数据使用DataType:" + std::to_string(p.DataType) + "解析数据失败",
                               {{"error", d.Text}});
                continue;
            }
            if (d.Outcome == DecodeOutcome::NoCoilData) {
                logger().Error(prefix + "处理数据结果时未获取到响应的数据，请检查当前设备下起始位置Start=" +
                               std::to_string(base) + "到起始位置Start=" + std::to_string(group.Points.back()->Start) +
                               "之间的点位是否支持连续读取");
                break;
            }
            if (d.Outcome == DecodeOutcome::OutOfRange) {
                logger().Error("处理设备(code=" + deviceCode + ")的数据发生异常:" + d.Text);
                break;
            }
            std::string value = std::move(d.Text);
            if (!p.ValueFormula.empty()) {
                auto f = base::ApplyValueFormula(p.ValueFormula, value);
                if (f) {
                    value = std::move(*f);
                } else {
                    logger().Error(prefix + "读取的数据(" + value + ")使用公式" + p.ValueFormula + "进行格式化时发生异常",
                                   {{"error", f.error().message}});
                }
            }
            const std::string old = map->Get(p.Code).value_or("");
            map->Set(p.Code, value);
            if (value != old) changes[p.Code] = value;
            if (p.UseAlarm || p.UseValueChange) alarmList.push_back({p, value});
            logger().Info(prefix + "读取的数据:" + value);
        }
        // Points decoded before an early stop are stored, so their changes go out too:
        // the next poll would no longer see them as changes.
        PushDataChange(changes);
        if (!alarmList.empty()) AnalysisAlarm(alarmList);
    } catch (const std::exception& e) {
        logger().Error("处理设备(code=" + deviceCode + ")的数据发生异常:" + e.what());
    } catch (...) {
        logger().Error("处理设备(code=" + deviceCode + ")的数据发生异常:unknown exception");
    }
}

}  // namespace ranvex::protocol::modbus
