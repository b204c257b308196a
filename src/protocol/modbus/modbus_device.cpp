/*
 * Turns a device's points into grouped read requests, sends them over the link and decodes the
 * answers into point values. InitDriver builds the groups and swaps them in under a mutex, while a
 * collection walks its own shared snapshot, so a rebuild does not disturb it. Each answer is
 * queued on the cycle as a decoding that may run later or on another thread, and the loop goes on
 * to the next request. A failed request is classified to decide whether the link is closed and
 * reopened, and is checked against the device's fast-offline limit.
 */
#include "protocol/modbus/modbus_device.h"

#include "core/logger.h"
#include "internal/modbus/client.h"
#include "protocol/base/point_prefix.h"
#include "protocol/base/read_batch.h"
#include "protocol/modbus/collect_async.h"
#include "protocol/modbus/point_decoder.h"
#include "protocol/modbus/read_group.h"
#include "protocol/modbus/slave_id.h"

namespace ranvex::protocol::modbus {

using models::config::Point;

namespace {

core::Logger& logger() { return core::AppLogger(); }

// Codes are compared as text with their leading zero: "3" is neither a read nor a control
// function, and its point is logged as unsupported and left out.
bool isReadFunction(const std::string& f) { return f == "01" || f == "02" || f == "03" || f == "04"; }
bool isControlFunction(const std::string& f) { return f == "05" || f == "06" || f == "15" || f == "16"; }

internal::modbus::Outcome<internal::modbus::Bytes> readGroup(internal::modbus::client& c, const std::string& fn,
                                                             uint8_t slave, const ReadFunctionGroup& g) {
    const auto start = static_cast<uint16_t>(g.Start);
    const auto length = static_cast<uint16_t>(g.Length);
    if (fn == "01") return c.ReadCoils(slave, start, length);
    if (fn == "02") return c.ReadDiscreteInputs(slave, start, length);
    if (fn == "03") return c.ReadHoldingRegisters(slave, start, length);
    // Reached with "04" alone, as the map holds no codes but the four that isReadFunction accepts.
    return c.ReadInputRegisters(slave, start, length);
}

}  // namespace

ReadFunctionMap BuildReadFunctionMap(const std::string& deviceCode,
                                     const std::shared_ptr<const std::vector<Point>>& points) {
    std::map<std::string, std::vector<std::size_t>> byFunction;
    for (std::size_t i = 0; i < points->size(); ++i) {
        const Point& p = (*points)[i];
        if (isReadFunction(p.Function)) {
            // Positions in the point list are kept instead of copies, so that a group can later
            // point at the original rows.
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
            // Members are positions in spans, which runs parallel to indexes, so two steps lead
            // back to the point: with indexes {2, 5}, member 1 is point 5 of the list.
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
    // A transaction id mismatch is judged before the source and kind. Request 8 answered with id 7
    // means a late answer, and the link is reopened so that it does not stay one answer behind; a
    // higher id leaves the link as it is.
    if (f.tranId) {
        if (f.tranId->ResTranId < f.tranId->ReqTranId) return {true, true};
        return {};
    }
    // On a serial line other kinds, a time-out among them, keep the port open.
    if (f.source == Source::Serial && (f.kind == ErrorKind::Busy || f.kind == ErrorKind::Closed)) return {false, true};
    // Of the network failures, those of kind Read alone keep the connection; a time-out drops it.
    if (f.source == Source::Network && (f.kind != ErrorKind::Read || f.kind == ErrorKind::Timeout)) return {false, true};
    return {};
}

ModbusDevice::ModbusDevice(std::string piCode, models::config::Device device, std::int64_t period,
                           std::vector<Point> points)
    : BaseDevice(std::move(piCode), std::move(device), period, std::move(points)),
      readFunctionMap_(std::make_shared<const ReadFunctionMap>()) {}

// Called here, while the derived members still exist, because they are destroyed before the base
// class destructor runs.
ModbusDevice::~ModbusDevice() { StopPushAndWait(); }

Result<void> ModbusDevice::InitDriver() {
    auto cfg = Config();
    // A configuration without a readable point leaves no groups, so no removed point is
    // read any longer.
    auto groups = std::make_shared<const ReadFunctionMap>(BuildReadFunctionMap(cfg->Device.Code, Points()));
    // The map is built before the lock is taken, so a reader waits for no more than the pointer
    // swap. Collections that hold the old map keep it alive until they are done.
    std::lock_guard lock(groupsMu_);
    readFunctionMap_ = std::move(groups);
    return {};
}

bool ModbusDevice::TakesOfflineValue(const Point& point) const { return isReadFunction(point.Function); }

std::shared_ptr<const ReadFunctionMap> ModbusDevice::ReadFunctions() const {
    std::lock_guard lock(groupsMu_);
    return readFunctionMap_;
}

bool ModbusDevice::CollectData(ModbusHandler& handler, WaitGroup& wait, const std::function<void()>& drainWrites,
                               DeferredWork* deferred) {
    bool reopen = false;
    // The next requests go out while this one's answers are decoded.
    const bool completed = CollectCycleAsync(
        *this, wait, [&](base::Collection& cycle) { return collect(cycle, handler, drainWrites, reopen); }, deferred);
    // collect sets reopen through the reference; a cycle that did not complete asks for no
    // reopening.
    return completed && reopen;
}

base::CollectEnd ModbusDevice::collect(base::Collection& cycle, ModbusHandler& handler,
                                       const std::function<void()>& drainWrites, bool& reopen) {
    const auto row = DeviceRow();  // the row the collection runs with; no refresh replaces it now
    // An unreadable slave id ends the collection before any request is sent.
    auto slave = ParseSlaveId(row->SlaveId);
    if (!slave) {
        logger().Error("读取设备的SlaveId时发生异常,请检查配置",
                       {{"DeviceCode", row->Code},
                        {"SlaveId", row->SlaveId},
                        {"error", "parsing \"" + row->SlaveId + "\": not a slave address from 0 to 255"}});
        return base::CollectEnd::StampOnly;
    }

    auto groups = ReadFunctions();
    internal::modbus::client c(handler.GetHandler());
    bool fast = false;
    for (const auto& [fn, list] : *groups) {
        // Queued writes go out before each function code, so they need not wait for the whole
        // poll.
        if (drainWrites) drainWrites();
        for (const ReadFunctionGroup& g : list) {
            // Looked at before each request, so a stop takes effect between two groups.
            if (StopRequested()) return base::CollectEnd::Abandon;
            handler.Lock();
            PauseReadInterval();
            auto answer = readGroup(c, fn, *slave, g);
            handler.Unlock();

            if (answer) {
                auto bytes = std::make_shared<internal::modbus::Bytes>(std::move(*answer));
                // Runs perhaps after this function has returned: bytes owns the answer, and the
                // captured groups keeps the map alive that group points into, even if InitDriver
                // has swapped in a new one.
                cycle.Answered([this, bytes, group = &g, groups] { resolveData(*bytes, *group); });
                continue;
            }

            // A request cut by the stop is no failure of the device.
            if (StopRequested()) return base::CollectEnd::Abandon;
            const auto& err = answer.error();
            logger().Error("设备(code=" + row->Code + ")使用功能码" + fn + "读取数据发生通信异常", {{"error", err.message}});
            const FailureEffect effect = ClassifyFailure(err);
            if (effect.lateAnswer) {
                logger().Error("设备(code=" + row->Code + ")使用功能码" + fn +
                               "读取数据发生异常，设备响应数据时间大于超时时间，数据读取失败，请增加通信超时时间");
            }
            if (effect.reopen) {
                (void)handler.GetHandler().Close();
                // Stays set for the rest of the collection, even if later requests are answered.
                reopen = true;
            }
            cycle.Failed();
            // The count comes from the cycle, not from this function code, and a limit of 0 or
            // less turns the check off. With a limit of 3 it holds once the count is 3 or more, so
            // a further failure at that count under a later code cuts that code short as well.
            if (row->FastOfflineNum > 0 && static_cast<std::int64_t>(cycle.Failures()) >= row->FastOfflineNum) {
                // The rest of this function code is passed over; the next one is still read.
                logger().Error("设备" + row->Name + "触发了快速掉线，通信异常次数为" + std::to_string(cycle.Failures()));
                fast = true;
                break;
            }
        }
    }
    // One code cut short is enough for Offline, even if the codes after it were answered.
    return fast ? base::CollectEnd::Offline : base::CollectEnd::Settle;
}

void ModbusDevice::resolveData(const std::vector<std::uint8_t>& answer, const ReadFunctionGroup& group) {
    const auto row = DeviceRow();
    const std::string& deviceCode = row->Code;
    DecodeGuarded([&] {
        if (group.Points.empty()) return;
        // The points ascend by Start, so the first one's address is the origin of the offsets:
        // with base 100, the register at 103 is read from bytes 6 and 7.
        const int64_t base = group.Points.front()->Start;
        // The group holds the rows, and the caller holds the group while this runs.
        base::ReadBatch batch(*this, group.Points.size(), base::ReadBatch::FormulaText::WithValue);
        for (const auto& pp : group.Points) {
            const Point& p = *pp;
            Decoded d = DecodePointValue(answer, base,
                                         {p.Function, p.Start, p.Length, p.DataType, p.BinaryPosition, p.BinaryLength});
            if (d.Outcome == DecodeOutcome::BadType) {
                logger().Error(base::PointPrefix(deviceCode, p.Code) + "读取的数据使用DataType:" +
                                   std::to_string(p.DataType) + "解析数据失败",
                               {{"error", d.Text}});
                // A bad data type concerns this point alone, so the rest of the group is still
                // decoded.
                continue;
            }
            if (d.Outcome == DecodeOutcome::NoCoilData) {
                logger().Error(base::PointPrefix(deviceCode, p.Code) +
                               "处理数据结果时未获取到响应的数据，请检查当前设备下起始位置Start=" + std::to_string(base) +
                               "到起始位置Start=" + std::to_string(group.Points.back()->Start) +
                               "之间的点位是否支持连续读取");
                // As Start ascends, the points after one that lies past the answer would lie past
                // it too.
                break;
            }
            if (d.Outcome == DecodeOutcome::OutOfRange) {
                logger().Error("处理设备(code=" + deviceCode + ")的数据发生异常:" + d.Text);
                break;
            }
            batch.Add(p, std::move(d.Text));
        }
        // Points decoded before an early stop are stored, so their changes go out too:
        // the next poll would no longer see them as changes.
        batch.Finish();
    });
}

}  // namespace ranvex::protocol::modbus
