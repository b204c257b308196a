/*
 * Decides from collected values when an alarm is raised or recovered, stores the change and passes
 * it on. AnalysisAlarm turns a point's thresholds into raise and recovery entries, and
 * resolveAlarm runs each against the point's record in alarmRecordMap_, which holds the raised
 * levels and the progress of a pending one. Device offline alarms take the same path under a point
 * code of their own. Value change alarms keep separate records in valueRecordMap_ and are stored
 * but not sent. State "0" means raise and "1" recover throughout.
 */
#include <algorithm>
#include <set>

#include "core/logger.h"
#include "protocol/base/base_device.h"
#include "protocol/base/number_text.h"
#include "protocol/base/value_formula.h"

namespace ranvex::protocol::base {
namespace {

// Every non-overlapping occurrence of `from`, left to right; the inserted text is not rescanned.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    // An empty search text is found at every position without moving on, so the loop would not
    // end.
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text, pos, std::string_view::npos);
    return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string parseError(const std::string& text) { return "invalid number text \"" + text + "\""; }

// An empty limit means there is none. A limit that does not parse is logged and treated the same
// way, so evaluatePoint falls back to the plain top limit. A value equal to the limit does not
// exceed it.
bool isUpper(const std::string& limit, double v) {
    if (limit.empty()) return false;
    auto l = ParseNumber(limit);
    if (!l) {
        core::AppLogger().Error("解析上上限失败，不进行上上限告警判断。", {{"error", parseError(limit)}});
        return false;
    }
    return v > *l;
}

bool isLower(const std::string& limit, double v) {
    if (limit.empty()) return false;
    auto l = ParseNumber(limit);
    if (!l) {
        core::AppLogger().Error("解析下下限失败，不进行下下限告警判断。", {{"error", parseError(limit)}});
        return false;
    }
    return v < *l;
}

// Tells whether a value back between the limits has moved far enough to recover. A usable
// topRecover decides alone; bottomRecover is consulted only when topRecover is empty or does not
// parse. With neither, being between the limits is enough. With a top limit of 30 and a topRecover
// of 28, 29 and 28 do not recover yet, 27.9 does.
bool isRecover(const std::string& topRecover, const std::string& bottomRecover, double v) {
    if (!topRecover.empty()) {
        if (auto t = ParseNumber(topRecover)) return v < *t;
        core::AppLogger().Error("解析上限回稳值失败，不应用上限回稳值。", {{"error", parseError(topRecover)}});
    }
    if (!bottomRecover.empty()) {
        if (auto b = ParseNumber(bottomRecover)) return v > *b;
        core::AppLogger().Error("解析下限回稳值失败，不应用下限回稳值。", {{"error", parseError(bottomRecover)}});
    }
    return true;
}

// The raised levels of a record's ",2,3," list.
std::set<std::string> raisedLevels(const std::string& had) {
    // Empty pieces are skipped, so "," gives an empty set. The set is sorted, which std::includes
    // in AnalysisAlarm depends on.
    std::set<std::string> out;
    std::size_t pos = 0;
    while (pos < had.size()) {
        std::size_t next = had.find(',', pos);
        if (next == std::string::npos) next = had.size();
        if (next > pos) out.insert(had.substr(pos, next - pos));
        pos = next + 1;
    }
    return out;
}

// limitType is 0 to 3 from the lowest limit to the highest, matching the order of kLimitTexts in
// contentText, and -1 where no limit is involved. The type and the point's name and code are
// filled in by the caller.
AlarmParam raise(const std::string& value, const std::string& level, std::string thresholdValue, int limitType) {
    AlarmParam p;
    p.Level = level;
    p.StrVal = value;
    p.ThresholdValue = std::move(thresholdValue);
    p.LimitType = limitType;
    p.State = "0";
    return p;
}

// Carries no level, since a recovery clears all raised levels of the point together.
AlarmParam recovery() {
    AlarmParam p;
    p.State = "1";
    return p;
}

}  // namespace

// Adds at most one entry per threshold. A threshold adds none when its value cannot be judged, and
// then the alarm state stays as it was. The entries point into list, so list must outlive them;
// the snapshot held by AnalysisAlarm sees to that.
void BaseDevice::evaluatePoint(const PointData& pd, const std::vector<AlarmThreshold>& list,
                               std::vector<std::pair<AlarmParam, const AlarmThreshold*>>& entries) const {
    const std::string& value = pd.Value;
    for (const auto& t : list) {
        if (t.Type == "0") {
            // Compared as text, so "1.0" does not match a status value of "1".
            entries.emplace_back(value == t.StatusValue ? raise(value, t.StatusLevel, t.StatusValue, -1) : recovery(), &t);
        } else if (t.Type == "1") {
            auto parsed = ParseNumber(value);
            if (!parsed) {
                core::AppLogger().Error("当前值不是数值类型，无法进行阈值告警，值转换异常为%v", {{"error", parseError(value)}});
                continue;
            }
            double v = *parsed;
            // The outer limit is tested before the plain one so that the stronger level wins. With
            // a top limit of 30 and an upper limit of "40", 45 raises the upper level and 35 the
            // top level.
            if (v > t.TopLimit && isUpper(t.UpperLimit, v)) {
                entries.emplace_back(raise(value, t.UpperLevel, t.UpperLimit, 3), &t);
            } else if (v > t.TopLimit) {
                entries.emplace_back(raise(value, t.TopLevel, FormatNumber(t.TopLimit), 2), &t);
            } else if (v < t.BottomLimit && isLower(t.LowerLimit, v)) {
                entries.emplace_back(raise(value, t.LowerLevel, t.LowerLimit, 0), &t);
            } else if (v < t.BottomLimit) {
                entries.emplace_back(raise(value, t.BottomLevel, FormatNumber(t.BottomLimit), 1), &t);
            } else if (isRecover(t.TopRecover, t.BottomRecover, v)) {
                // A value inside the limits but short of the recovery value adds no entry, which
                // keeps an alarm from flapping around its limit.
                entries.emplace_back(recovery(), &t);
            }
        } else if (t.Type == "2") {
            auto truth = RunAlarmScript(t.StatusValue, value);
            // A script without a result neither raises nor recovers.
            if (!truth) continue;
            entries.emplace_back(*truth ? raise(value, t.StatusLevel, "", -1) : recovery(), &t);
        }
    }
}

void BaseDevice::AnalysisAlarm(const std::vector<PointData>& points) {
    // A shielded device is skipped entirely, so its value change records do not move on either.
    if (DeviceRow()->UseAlarmShield) return;
    // The map is swapped whole, so holding its snapshot is holding the read lock's view;
    // one snapshot serves the whole evaluation.
    const auto map = Thresholds();
    for (const auto& pd : points) {
        // Done before the threshold lookup, because it works for points that have no thresholds.
        if (pd.Point.UseValueChange) resolveValueChangeAlarm(pd.Point, pd.Value);
        if (!map) continue;
        auto it = map->find(pd.Point.Code);
        if (it == map->end()) continue;

        std::vector<std::pair<AlarmParam, const AlarmThreshold*>> entries;
        evaluatePoint(pd, it->second, entries);
        // Recoveries go first, as one running after a raise would wipe out the level just raised.
        // The order within each half is kept.
        std::stable_partition(entries.begin(), entries.end(), [](const auto& e) { return e.first.State == "1"; });

        // All thresholds of a point share one record and a recovery clears every raised
        // level of it. When this evaluation raises again every level that is raised now,
        // a recovery from another threshold would only recover and raise the point anew
        // (or forget a pending raise) in every cycle; it is left out.
        std::set<std::string> raising;
        for (const auto& e : entries)
            if (e.first.State == "0") raising.insert(e.first.Level);
        if (!raising.empty()) {
            std::set<std::string> raised;
            // Without a record nothing is raised; the empty set then counts as covered.
            if (auto rec = GetAlarmRecord(pd.Point.Code)) raised = raisedLevels(rec->HadAlarmLevel);
            // With level 2 raised and levels 2 and 3 raising, the set is covered and the
            // recoveries are dropped. With 2 and 3 raised and only 2 raising it is not: the
            // recovery clears both, and 2 then has to qualify again.
            bool covered = std::includes(raising.begin(), raising.end(), raised.begin(), raised.end());
            if (covered) {
                std::erase_if(entries, [](const auto& e) { return e.first.State == "1"; });
            }
        }

        for (auto& [param, threshold] : entries) {
            param.Type = "point";
            param.PointName = pd.Point.Name;
            param.PointCode = pd.Point.Code;
            resolveAlarm(param, threshold, nullptr);
        }
    }
}

void BaseDevice::resolveAlarm(const AlarmParam& param, const AlarmThreshold* threshold,
                              const std::function<void()>& callback) {
    Deferred d;
    {
        // alarmMutex is taken first and alarmRecordMutex inside resolveAlarmLocked second; other
        // code that needs both must keep this order to avoid a deadlock.
        std::lock_guard alarmLock(alarmMutex);
        resolveAlarmLocked(param, threshold, d);
    }
    // Callbacks push data and SendAlarm may wait on a live client: neither runs under an alarm lock.
    if (d.callback && callback) callback();
    if (d.send) SendAlarm(*d.send);
}

void BaseDevice::resolveAlarmLocked(const AlarmParam& param, const AlarmThreshold* threshold, Deferred& d) {
    auto& log = core::AppLogger();
    std::lock_guard recordLock(alarmRecordMutex);
    if (param.State == "0") {
        std::int64_t duration = threshold != nullptr ? threshold->Duration : 0;
        std::int64_t cycles = threshold != nullptr ? threshold->DurationCycle : 0;
        // needAlarm may already have asked for the callback, which happens when the level is
        // raised and nothing new is to be stored.
        if (!needAlarm(param, duration, cycles, d)) return;
        Alarm alarm = createAlarm(param, threshold != nullptr ? threshold->Content : std::string());
        if (threshold != nullptr) {
            alarm.ThresholdType = threshold->Type;
            alarm.Tag = threshold->Tag;
            alarm.TypeTag = threshold->TypeTag;
        }
        auto added = stores().AddAlarm ? stores().AddAlarm(alarm)
                                       : Result<void>(Fail(ErrorKind::Closed, "alarm store is not bound"));
        if (!added) {
            log.Error("插入设备中点位的告警到数据库中发生异常", {{"DeviceCode", DeviceRow()->Code},
                                                                 {"PointCode", param.PointCode},
                                                                 {"error", added.error().message}});
            // The record is left without the level, so the next evaluation that still raises it
            // tries the insert again.
            return;
        }
        // needAlarm has made sure the record exists and that its list starts with a comma: ","
        // plus level 2 becomes ",2,". Done before the alarm is moved into d.
        alarmRecordMap_[param.PointCode].HadAlarmLevel += alarm.Level + ",";
        d.callback = true;
        d.send = std::move(alarm);
        return;
    }
    if (param.State == "1") {
        auto it = alarmRecordMap_.find(param.PointCode);
        if (it == alarmRecordMap_.end()) {
            d.callback = true;
            return;
        }
        AlarmRecord& rec = it->second;
        if (rec.HadAlarmLevel == ",") {
            // Nothing is raised, so only a pending raise is dropped. Clearing Level makes the next
            // raise look like a change of level, which restarts its clock or its cycle count.
            rec.Level.clear();
            rec.DurationCycle = 0;
            d.callback = true;
            return;
        }
        auto row = DeviceRow();
        Alarm recovery;
        recovery.Type = param.Type;
        recovery.DeviceCode = row->Code;
        recovery.ModelCode = row->ModelCode;
        recovery.PointCode = param.PointCode;
        recovery.EndTime = platform::orm::Timestamp::Local(now());
        recovery.State = "1";
        auto recovered = stores().RecoverAlarm ? stores().RecoverAlarm(recovery)
                                               : Result<void>(Fail(ErrorKind::Closed, "alarm store is not bound"));
        if (!recovered) {
            log.Error("恢复数据库中设备的点位的告警发生异常", {{"DeviceCode", row->Code},
                                                               {"PointCode", param.PointCode},
                                                               {"error", recovered.error().message}});
            // The list keeps its levels, so the next recovery tries the store again.
            return;
        }
        rec.DurationCycle = 0;
        rec.HadAlarmLevel = ",";
        d.callback = true;
        d.send = std::move(recovery);
    }
}

// Tells whether the alarm must be stored now, and creates or advances the point's record on the
// way. A duration other than 0 selects timing in seconds and leaves durationCycle unused;
// otherwise evaluations are counted. A level already raised returns false but asks for the
// callback.
bool BaseDevice::needAlarm(const AlarmParam& param, std::int64_t duration, std::int64_t durationCycle, Deferred& d) {
    // The commas on both sides keep level 1 from being found in ",12,".
    const std::string needle = "," + param.Level + ",";
    auto it = alarmRecordMap_.find(param.PointCode);
    if (duration != 0) {
        if (it == alarmRecordMap_.end()) {
            // The first sighting only starts the clock.
            alarmRecordMap_.emplace(param.PointCode, AlarmRecord{param.Level, now(), 1, ","});
            return false;
        }
        AlarmRecord& rec = it->second;
        if (rec.Level != param.Level) {
            rec.Level = param.Level;
            // Another level has to last the full duration on its own.
            rec.StartTime = now();
        }
        if (contains(rec.HadAlarmLevel, needle)) {
            d.callback = true;
            return false;
        }
        // A record that was never timed counts as timed from long ago.
        if (!rec.StartTime) return true;
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now() - *rec.StartTime).count();
        // The time is cut to whole seconds and must exceed the duration: with 60, an elapsed 60 is
        // not enough and 61 is.
        return seconds > duration;
    }
    if (it == alarmRecordMap_.end()) {
        alarmRecordMap_.emplace(param.PointCode, AlarmRecord{param.Level, std::nullopt, 1, ","});
        // This evaluation is already counted as 1, so with durationCycle 0 the alarm is raised at
        // once.
        return durationCycle == 0;
    }
    AlarmRecord& rec = it->second;
    if (rec.Level != param.Level) {
        rec.Level = param.Level;
        // The increment below makes this evaluation the first of the new level.
        rec.DurationCycle = 0;
    }
    if (contains(rec.HadAlarmLevel, needle)) {
        d.callback = true;
        return false;
    }
    rec.DurationCycle += 1;
    // With durationCycle 2 the counts 1 and 2 hold back and the third evaluation in a row raises.
    return durationCycle < rec.DurationCycle;
}

// Fills the alarm text. A template with "%s" gets only the value, and any "${" names in it stay as
// they are. Surrounding quotes are removed only from a template without placeholders.
std::string BaseDevice::contentText(const AlarmParam& param, const std::string& tmpl) const {
    if (contains(tmpl, "%s")) return replaceAll(tmpl, "%s", param.StrVal);
    if (contains(tmpl, "${")) {
        auto row = DeviceRow();
        // The value goes in before the names, so a device or point name is not itself searched for
        // value placeholders.
        std::string s = ValuePlaceholderPattern.ReplaceAll(tmpl, param.StrVal);
        s = replaceAll(s, "${deviceName}", row->Name);
        s = replaceAll(s, "${deviceCode}", row->Code);
        s = replaceAll(s, "${pointName}", param.PointName);
        s = replaceAll(s, "${pointCode}", param.PointCode);
        s = replaceAll(s, "${thresholdValue}", param.ThresholdValue);
        s = replaceAll(s, "${locationName}", row->LocationName);
        static constexpr std::string_view kLimitTexts[] = {"触发下下限阈值告警", "触发下限阈值告警", "触发上限阈值告警",
                                                           "触发上上限阈值告警"};
        // The range check guards the array index; with -1 the placeholder stays in the text.
        if (param.LimitType >= 0 && param.LimitType <= 3) s = replaceAll(s, "${limitType}", kLimitTexts[param.LimitType]);
        return s;
    }
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (tmpl.size() >= 2 && tmpl.front() == '"' && tmpl.back() == '"') return tmpl.substr(1, tmpl.size() - 2);
    return tmpl;
}

Alarm BaseDevice::createAlarm(const AlarmParam& param, const std::string& content) const {
    // One snapshot of the row supplies all device fields, so they agree with each other even if
    // the row is replaced meanwhile.
    auto row = DeviceRow();
    Alarm a;
    a.DeviceCategory = row->Category;
    a.DeviceType = row->Type;
    a.DeviceName = row->Name;
    a.DeviceCode = row->Code;
    a.ModelCode = row->ModelCode;
    a.PointCode = param.PointCode;
    a.Location = row->LocationDetail;
    a.LocationIds = row->LocationIds;
    a.LocationName = row->LocationName;
    a.Source = "kurn";
    a.Value = param.StrVal;
    a.Type = param.Type;
    a.Level = param.Level;
    a.Content = contentText(param, content);
    a.StartTime = platform::orm::Timestamp::Local(now());
    a.State = "0";
    return a;
}

// Raises an alarm when a point settles on a value other than its accepted one. The first value
// seen is accepted without an alarm, and a return to the accepted value discards the count. With
// VcDurationCycle 2 and "5" accepted, three "7" in a row count 1, 2, 3; the third raises the
// alarm.
void BaseDevice::resolveValueChangeAlarm(const base::Point& point, const std::string& value) {
    std::lock_guard alarmLock(alarmMutex);
    auto it = valueRecordMap_.find(point.Code);
    if (it == valueRecordMap_.end()) {
        valueRecordMap_.emplace(point.Code, ValueRecord{value, std::nullopt, 0});
        return;
    }
    ValueRecord& rec = it->second;
    if (value == rec.Value) {
        rec = ValueRecord{value, std::nullopt, 0};
        return;
    }
    // Only an unbroken run of the same new value counts: 7, 8, 7 gives 1 each time.
    std::int64_t count = (rec.NewValue && *rec.NewValue == value) ? rec.Periods + 1 : 1;
    auto row = DeviceRow();
    auto& log = core::AppLogger();
    log.Error("值变化告警分析中，设备：" + row->Name + "的监测点：" + point.Name + "的值变化持续了" +
              std::to_string(count) + "次，当前值为" + value);
    if (count > point.VcDurationCycle) {
        AlarmParam p;
        p.Type = "value";
        p.PointCode = point.Code;
        p.PointName = point.Name;
        p.Level = point.VcLevel;
        p.StrVal = value;
        p.LimitType = -1;
        p.State = "0";
        Alarm alarm = createAlarm(p, point.VcContent);
        auto added = stores().AddAlarm ? stores().AddAlarm(alarm)
                                       : Result<void>(Fail(ErrorKind::Closed, "alarm store is not bound"));
        if (added) {
            // The new value becomes the accepted one, so staying at it raises no further alarm.
            rec = ValueRecord{value, std::nullopt, 0};
            return;
        }
        log.Error("插入设备中点位的值变化告警到数据库中发生异常",
                  {{"DeviceCode", row->Code}, {"PointCode", point.Code}, {"error", added.error().message}});
    }
    // Also reached when the insert failed. The old value stays accepted and the count is kept, so
    // the next equal value tries again.
    rec = ValueRecord{rec.Value, value, count};
}

// Meant to be called again while the device stays offline, since each call counts as one cycle.
// With OfflineAlarmDurationCycle 3 the fourth call raises the alarm. The callback runs when the
// alarm is stored and on later calls while it stays raised, but not while it is pending or when
// the insert fails.
void BaseDevice::DeviceOfflineAlarm(const std::function<void()>& callback) {
    auto row = DeviceRow();
    AlarmParam p;
    p.Type = "device";
    p.PointCode = "__STATE__";
    p.Level = row->OfflineAlarmLevel;
    p.LimitType = -1;
    p.State = "0";
    AlarmThreshold t;
    t.Type = "4";
    t.Content = row->OfflineAlarmContent.empty() ? std::string("设备发生掉线告警掉线") : row->OfflineAlarmContent;
    // 0 selects counting by cycles in needAlarm.
    t.Duration = 0;
    t.DurationCycle = row->OfflineAlarmDurationCycle;
    resolveAlarm(p, &t, callback);
}

void BaseDevice::RecoverDeviceOfflineAlarm(const std::function<void()>& callback) {
    AlarmParam p;
    p.Type = "device";
    // Must be the same code as in DeviceOfflineAlarm, because it is the key of the shared record.
    p.PointCode = "__STATE__";
    p.State = "1";
    // No threshold is needed, as the recovery branch does not read it.
    resolveAlarm(p, nullptr, callback);
}

}  // namespace ranvex::protocol::base
