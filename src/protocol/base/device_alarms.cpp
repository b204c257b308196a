/*
 * Turns the values of a collection into alarms and recoveries. AnalysisAlarm first checks each
 * point for a value change, then evaluates its thresholds into verdicts, drops those that would
 * change nothing and passes the rest to resolveAlarm, which the device offline alarm uses too.
 * There needAlarm decides by time or cycle count whether a raise is due, the store is written, and
 * only then does the record in memory change. alarmMutex is taken before alarmRecordMutex, and
 * callbacks and sending wait until both are released.
 */
#include "protocol/base/device_alarms.h"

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
    // An empty search text is found at every position without moving pos forward, so the loop
    // below would not end.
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

// Whether the raised levels `had` (",2,3,") hold `level`: a search for ",<level>," that
// builds no string.
bool raisedAt(std::string_view had, std::string_view level) {
    // The commas on both sides are checked so that a level does not match inside a longer one. In
    // ",12,2," the search for "2" first hits index 2, where the character before is '1', and goes
    // on to index 4, where both neighbours are commas.
    for (std::size_t at = had.find(level); at != std::string_view::npos; at = had.find(level, at + 1)) {
        if (at > 0 && had[at - 1] == ',' && at + level.size() < had.size() && had[at + level.size()] == ',') return true;
    }
    return false;
}

std::string parseError(const std::string& text) { return "invalid number text \"" + text + "\""; }

using Text = ThresholdLimits::Text;

// A limit read when the thresholds were set; a text that did not read as a number logs
// `message` each time it is consulted and takes no part.
bool limitHolds(Text state, const std::string& text, const char* message) {
    if (state == Text::None) return false;
    if (state == Text::Bad) {
        core::AppLogger().Error(message, {{"error", parseError(text)}});
        return false;
    }
    return true;
}

bool isUpper(const AlarmThreshold& t, const ThresholdLimits& l, double v) {
    return limitHolds(l.UpperState, t.UpperLimit, "解析上上限失败，不进行上上限告警判断。") && v > l.Upper;
}

bool isLower(const AlarmThreshold& t, const ThresholdLimits& l, double v) {
    return limitHolds(l.LowerState, t.LowerLimit, "解析下下限失败，不进行下下限告警判断。") && v < l.Lower;
}

bool isRecover(const AlarmThreshold& t, const ThresholdLimits& l, double v) {
    // A top recovery value that reads as a number decides alone; one that does not is logged and
    // the bottom value is tried. With TopLimit 80 and TopRecover 75, a value of 78 neither raises
    // nor recovers, and 74 recovers. Without any usable recovery value, being inside the limits is
    // enough.
    if (l.TopRecoverState != Text::None) {
        if (limitHolds(l.TopRecoverState, t.TopRecover, "解析上限回稳值失败，不应用上限回稳值。")) return v < l.TopRecover;
    }
    if (l.BottomRecoverState != Text::None) {
        if (limitHolds(l.BottomRecoverState, t.BottomRecover, "解析下限回稳值失败，不应用下限回稳值。"))
            return v > l.BottomRecover;
    }
    return true;
}

// The raised levels of a record's ",2,3," list.
std::set<std::string> raisedLevels(const std::string& had) {
    std::set<std::string> out;
    std::size_t pos = 0;
    while (pos < had.size()) {
        std::size_t next = had.find(',', pos);
        if (next == std::string::npos) next = had.size();
        // The leading comma and doubled commas give empty pieces, which are skipped, so ",2,3,"
        // yields "2" and "3" and a bare "," yields an empty set.
        if (next > pos) out.insert(had.substr(pos, next - pos));
        pos = next + 1;
    }
    return out;
}

// What one threshold's evaluation of a point asks for; the texts stay in the threshold
// until an alarm is actually resolved.
struct Verdict {
    enum class Shown : std::uint8_t { None, Status, Upper, Top, Lower, Bottom };
    // Borrowed from the threshold set, so a verdict must not outlive the snapshot that
    // AnalysisAlarm holds.
    const AlarmThreshold* threshold = nullptr;
    bool raise = false;
    Shown shown = Shown::None;  // the threshold value of a raise
    // The range 0 to 3 runs from the lowest limit to the highest and indexes the limit texts in
    // contentText; -1 means that no limit was involved.
    int limitType = -1;
};

Verdict raiseOf(const AlarmThreshold& t, Verdict::Shown shown, int limitType) {
    return Verdict{&t, true, shown, limitType};
}
Verdict recoveryOf(const AlarmThreshold& t) { return Verdict{&t, false, Verdict::Shown::None, -1}; }

const std::string& levelOf(const Verdict& v) {
    const AlarmThreshold& t = *v.threshold;
    switch (v.shown) {
    case Verdict::Shown::Upper: return t.UpperLevel;
    case Verdict::Shown::Top: return t.TopLevel;
    case Verdict::Shown::Lower: return t.LowerLevel;
    case Verdict::Shown::Bottom: return t.BottomLevel;
    // Status and script raises both take the status level.
    default: return t.StatusLevel;
    }
}

std::string thresholdValueOf(const Verdict& v) {
    const AlarmThreshold& t = *v.threshold;
    switch (v.shown) {
    case Verdict::Shown::Status: return t.StatusValue;
    case Verdict::Shown::Upper: return t.UpperLimit;
    // The top and bottom limits are kept as numbers and must be formatted, while the upper and
    // lower ones are shown in their configured text.
    case Verdict::Shown::Top: return FormatNumber(t.TopLimit);
    case Verdict::Shown::Lower: return t.LowerLimit;
    case Verdict::Shown::Bottom: return FormatNumber(t.BottomLimit);
    // A script raise has no single value to compare with, so its threshold value stays empty.
    default: return {};
    }
}

// The verdicts of a point's thresholds in their order, logging what cannot be evaluated.
// A limits threshold whose value lies inside its limits reads only what was read of it.
void evaluatePoint(const std::string& value, const std::vector<AlarmThreshold>& list, const ThresholdLimits* limits,
                   std::vector<Verdict>& out) {
    using Kind = ThresholdLimits::Kind;
    // The limits array runs parallel to the list: entry i holds what was read from threshold i, so
    // both must have the same length and order.
    for (std::size_t i = 0; i < list.size(); ++i) {
        const AlarmThreshold& t = list[i];
        const ThresholdLimits& l = limits[i];
        if (l.Type == Kind::Status) {
            out.push_back(value == t.StatusValue ? raiseOf(t, Verdict::Shown::Status, -1) : recoveryOf(t));
        } else if (l.Type == Kind::Limits) {
            auto parsed = ParseNumber(value);
            if (!parsed) {
                core::AppLogger().Error("当前值不是数值类型，无法进行阈值告警，值转换异常为%v", {{"error", parseError(value)}});
                // A value that is not a number gives no verdict, so it neither raises an alarm nor
                // recovers one that stands.
                continue;
            }
            const double v = *parsed;
            // The outer limit is tested first, and only once the inner one is exceeded. With
            // TopLimit 80 and UpperLimit "90", 95 gives type 3 and 85 gives type 2. If the upper
            // text is missing or unreadable, 95 falls through to the top alarm. The lower side
            // mirrors this, and a value equal to a limit is not beyond it.
            if (v > l.TopLimit && isUpper(t, l, v)) {
                out.push_back(raiseOf(t, Verdict::Shown::Upper, 3));
            } else if (v > l.TopLimit) {
                out.push_back(raiseOf(t, Verdict::Shown::Top, 2));
            } else if (v < l.BottomLimit && isLower(t, l, v)) {
                out.push_back(raiseOf(t, Verdict::Shown::Lower, 0));
            } else if (v < l.BottomLimit) {
                out.push_back(raiseOf(t, Verdict::Shown::Bottom, 1));
            } else if (isRecover(t, l, v)) {
                // Inside the limits but short of the recovery value no verdict is added, which
                // leaves the alarm state of the point as it is.
                out.push_back(recoveryOf(t));
            }
        } else if (l.Type == Kind::Script) {
            auto truth = RunAlarmScript(t.StatusValue, value);
            // A script without a result counts neither as a raise nor as a recovery.
            if (!truth) continue;
            out.push_back(*truth ? raiseOf(t, Verdict::Shown::None, -1) : recoveryOf(t));
        }
    }
}

// The alarm order of one verdict on a point: a raise with its level and value, or a recovery.
AlarmParam pointParam(const base::Point& point, const std::string& value, const Verdict& v) {
    AlarmParam param;
    param.Type = "point";
    param.PointName = point.Name;
    param.PointCode = point.Code;
    if (v.raise) {
        param.Level = levelOf(v);
        param.StrVal = value;
        param.ThresholdValue = thresholdValueOf(v);
        param.LimitType = v.limitType;
        param.State = "0";
    } else {
        // A recovery carries no level, because it clears all raised levels of the point at once.
        param.State = "1";
    }
    return param;
}

}  // namespace

void DeviceAlarms::AnalysisAlarm(const std::vector<PointData>& points) {
    // The shield also skips the value change check, so the value records do not move while it is
    // on.
    if (device_.DeviceRow()->UseAlarmShield) return;
    // The set is swapped whole, so holding its snapshot is holding the read lock's view;
    // one snapshot serves the whole evaluation.
    const auto set = thresholdSet();

    // Which points had an alarm record, read under one lock at the first point that needs
    // to know (a recovery of a point without a record does nothing). The points resolved
    // in full since then are looked up again, as their own records may have changed.
    std::vector<char> hadRecord;
    // Holds pointers into the codes of the points passed in, which must stay alive for the whole
    // call.
    std::vector<const std::string*> resolved;
    auto withoutRecord = [&](std::size_t at) {
        const std::string& code = points[at].Point->Code;
        // The same code can occur twice in one batch, and the earlier occurrence may have just
        // created a record that the snapshot lacks.
        for (const std::string* r : resolved)
            if (*r == code) return false;
        if (hadRecord.empty()) {
            hadRecord.assign(points.size(), 0);
            std::lock_guard lock(alarmRecordMutex);
            if (!alarmRecordMap_.empty()) {
                // Filling from `at` on is enough, because the caller walks the points in rising
                // order and does not ask about an earlier index again.
                for (std::size_t i = at; i < points.size(); ++i)
                    hadRecord[i] = alarmRecordMap_.find(points[i].Point->Code) != alarmRecordMap_.end();
            }
        }
        return hadRecord[at] == 0;
    };

    std::vector<Verdict> verdicts;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const PointData& pd = points[i];
        const base::Point& point = *pd.Point;
        // Runs before the threshold lookup, so a point without thresholds still gets its value
        // change alarm.
        if (point.UseValueChange) resolveValueChangeAlarm(point, pd.Value);
        const ThresholdSet::Entry* entry = set->Find(point.Code);
        if (entry == nullptr) continue;

        verdicts.clear();
        evaluatePoint(pd.Value, *entry->List, entry->Limits, verdicts);
        if (verdicts.empty()) continue;
        const bool anyRaise =
            std::any_of(verdicts.begin(), verdicts.end(), [](const Verdict& v) { return v.raise; });
        if (!anyRaise && withoutRecord(i)) continue;
        resolved.push_back(&point.Code);
        // A point that raises again the one level it has raised: resolving it would change
        // nothing and send nothing (the common cycle of a point beyond its limit).
        if (verdicts.size() == 1 && verdicts.front().raise && alreadyRaised(point.Code, levelOf(verdicts.front()))) {
            continue;
        }

        // Recoveries go first, since one resolved after a raise would clear the level that this
        // same evaluation has just raised. The stable form keeps the thresholds' order within each
        // group.
        std::stable_partition(verdicts.begin(), verdicts.end(), [](const Verdict& v) { return !v.raise; });

        // All thresholds of a point share one record and a recovery clears every raised
        // level of it. When this evaluation raises again every level that is raised now,
        // a recovery from another threshold would only recover and raise the point anew
        // (or forget a pending raise) in every cycle; it is left out.
        if (anyRaise) {
            std::set<std::string> raising;
            for (const auto& v : verdicts)
                if (v.raise) raising.insert(levelOf(v));
            std::set<std::string> raised;
            if (auto rec = GetAlarmRecord(point.Code)) raised = raisedLevels(rec->HadAlarmLevel);
            // With "2" raised and "2" and "3" raising, the raised set is covered and the
            // recoveries are dropped. With "3" raised and only "2" raising it is not, so a
            // recovery clears "3" before "2" is resolved. An empty raised set is covered as well,
            // which protects a count still under way.
            bool covered = std::includes(raising.begin(), raising.end(), raised.begin(), raised.end());
            if (covered) std::erase_if(verdicts, [](const Verdict& v) { return !v.raise; });
        }

        for (const Verdict& v : verdicts) resolveAlarm(pointParam(point, pd.Value, v), v.threshold, nullptr);
    }
}

bool DeviceAlarms::alreadyRaised(const std::string& code, const std::string& level) {
    // Only reads the records, which every writer changes under alarmRecordMutex.
    std::lock_guard recordLock(alarmRecordMutex);
    auto it = alarmRecordMap_.find(code);
    // Both tests are needed. With ",2,3," raised and Level "3", a raise of "2" is already in the
    // list, but needAlarm still has to move Level to "2" and restart the timing, so the answer is
    // false.
    return it != alarmRecordMap_.end() && it->second.Level == level && raisedAt(it->second.HadAlarmLevel, level);
}

// Works in two phases: the locked part changes the store and the record and notes in Deferred what
// is left to do, and that is done after the unlock. The threshold is only read during the call, so
// a caller may pass a local one.
void DeviceAlarms::resolveAlarm(const AlarmParam& param, const AlarmThreshold* threshold,
                              const std::function<void()>& callback) {
    Deferred d;
    {
        std::lock_guard alarmLock(alarmMutex);
        resolveAlarmLocked(param, threshold, d);
    }
    // Callbacks push data and SendAlarm may wait on a live client: neither runs under an alarm lock.
    if (d.callback && callback) callback();
    if (d.send) SendAlarm(*d.send);
}

// Expects the caller to hold alarmMutex and takes alarmRecordMutex itself for the whole step, the
// store call included. The check, the store write and the record update therefore act as one step
// for other threads that use the records.
void DeviceAlarms::resolveAlarmLocked(const AlarmParam& param, const AlarmThreshold* threshold, Deferred& d) {
    auto& log = core::AppLogger();
    std::lock_guard recordLock(alarmRecordMutex);
    if (param.State == "0") {
        std::int64_t duration = threshold != nullptr ? threshold->Duration : 0;
        std::int64_t cycles = threshold != nullptr ? threshold->DurationCycle : 0;
        if (!needAlarm(param, duration, cycles, d)) return;
        Alarm alarm = createAlarm(param, threshold != nullptr ? threshold->Content : std::string());
        if (threshold != nullptr) {
            alarm.ThresholdType = threshold->Type;
            alarm.Tag = threshold->Tag;
            alarm.TypeTag = threshold->TypeTag;
        }
        // The store comes first: if it refuses, the level is not marked as raised, and the next
        // due raise tries the insert again.
        auto added = stores().AddAlarm ? stores().AddAlarm(alarm)
                                       : Result<void>(Fail(ErrorKind::Closed, "alarm store is not bound"));
        if (!added) {
            log.Error("插入设备中点位的告警到数据库中发生异常", {{"DeviceCode", device_.DeviceRow()->Code},
                                                                 {"PointCode", param.PointCode},
                                                                 {"error", added.error().message}});
            return;
        }
        // needAlarm has made sure that the record exists and starts with ",". Adding "2" gives
        // ",2," and then "3" gives ",2,3,", the form raisedAt searches.
        alarmRecordMap_[param.PointCode].HadAlarmLevel += alarm.Level + ",";
        d.callback = true;
        d.send = std::move(alarm);
        return;
    }
    if (param.State == "1") {
        auto it = alarmRecordMap_.find(param.PointCode);
        if (it == alarmRecordMap_.end()) {
            // Nothing was raised, so nothing is stored or sent, but the caller's callback still
            // runs.
            d.callback = true;
            return;
        }
        AlarmRecord& rec = it->second;
        // A bare "," means that a raise was only pending. It is forgotten without touching the
        // store, and the cleared Level makes the next raise of a named level start its timing or
        // count afresh.
        if (rec.HadAlarmLevel == ",") {
            rec.Level.clear();
            rec.DurationCycle = 0;
            d.callback = true;
            return;
        }
        auto row = device_.DeviceRow();
        Alarm recovery;
        recovery.Type = param.Type;
        recovery.DeviceCode = row->Code;
        recovery.ModelCode = row->ModelCode;
        recovery.PointCode = param.PointCode;
        recovery.EndTime = platform::orm::Timestamp::Local(now());
        recovery.State = "1";
        // As with a raise, the record changes only after the store accepts. A refused recovery
        // leaves the levels raised, so a later recovery tries again.
        auto recovered = stores().RecoverAlarm ? stores().RecoverAlarm(recovery)
                                               : Result<void>(Fail(ErrorKind::Closed, "alarm store is not bound"));
        if (!recovered) {
            log.Error("恢复数据库中设备的点位的告警发生异常", {{"DeviceCode", row->Code},
                                                               {"PointCode", param.PointCode},
                                                               {"error", recovered.error().message}});
            return;
        }
        rec.DurationCycle = 0;
        rec.HadAlarmLevel = ",";
        d.callback = true;
        d.send = std::move(recovery);
    }
}

// Decides whether a raise is due, and creates or advances the point's record on the way, so each
// call counts as one cycle. A duration other than 0 takes precedence and the cycle count is then
// ignored. The caller must hold alarmRecordMutex. A true answer means that the record exists; a
// false one sets the callback only when the level is already raised.
bool DeviceAlarms::needAlarm(const AlarmParam& param, std::int64_t duration, std::int64_t durationCycle, Deferred& d) {
    auto it = alarmRecordMap_.find(param.PointCode);
    if (duration != 0) {
        if (it == alarmRecordMap_.end()) {
            // The first sight of a timed raise only starts the clock, whatever the duration.
            alarmRecordMap_.emplace(param.PointCode, AlarmRecord{param.Level, now(), 1, ","});
            return false;
        }
        AlarmRecord& rec = it->second;
        if (rec.Level != param.Level) {
            rec.Level = param.Level;
            // A change of level restarts the clock, so time spent at one level does not count for
            // another.
            rec.StartTime = now();
        }
        if (raisedAt(rec.HadAlarmLevel, param.Level)) {
            d.callback = true;
            return false;
        }
        // A record that was never timed counts as timed from long ago.
        if (!rec.StartTime) return true;
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now() - *rec.StartTime).count();
        // Whole seconds are compared strictly: with a duration of 10, 10.9 seconds are cut to 10
        // and do not raise, while 11 do.
        return seconds > duration;
    }
    if (it == alarmRecordMap_.end()) {
        alarmRecordMap_.emplace(param.PointCode, AlarmRecord{param.Level, std::nullopt, 1, ","});
        // The first cycle is already counted as 1 in the new record, and it raises at once only
        // when no further cycles are asked for.
        return durationCycle == 0;
    }
    AlarmRecord& rec = it->second;
    if (rec.Level != param.Level) {
        rec.Level = param.Level;
        rec.DurationCycle = 0;
    }
    if (raisedAt(rec.HadAlarmLevel, param.Level)) {
        d.callback = true;
        return false;
    }
    rec.DurationCycle += 1;
    // With durationCycle 2 the count goes 1, 2, 3 and the raise comes on the third cycle in a row.
    // A record reset to 0 reaches it on the third cycle as well.
    return durationCycle < rec.DurationCycle;
}

std::string DeviceAlarms::contentText(const AlarmParam& param, const std::string& tmpl) const {
    // The forms exclude each other: a template with "%s" gets just the value, and any "${" names
    // in it stay as written.
    if (contains(tmpl, "%s")) return replaceAll(tmpl, "%s", param.StrVal);
    if (contains(tmpl, "${")) {
        auto row = device_.DeviceRow();
        std::string s = ValuePlaceholderPattern.ReplaceAll(tmpl, param.StrVal);
        s = replaceAll(s, "${deviceName}", row->Name);
        s = replaceAll(s, "${deviceCode}", row->Code);
        s = replaceAll(s, "${pointName}", param.PointName);
        s = replaceAll(s, "${pointCode}", param.PointCode);
        s = replaceAll(s, "${thresholdValue}", param.ThresholdValue);
        s = replaceAll(s, "${locationName}", row->LocationName);
        static constexpr std::string_view kLimitTexts[] = {"触发下下限阈值告警", "触发下限阈值告警", "触发上限阈值告警",
                                                           "触发上上限阈值告警"};
        // The range check guards the array index. For status, script, value change and offline
        // alarms the type is -1, and the placeholder stays in the text.
        if (param.LimitType >= 0 && param.LimitType <= 3) s = replaceAll(s, "${limitType}", kLimitTexts[param.LimitType]);
        return s;
    }
    // The length test keeps a lone quote character, which is both front and back, as it is.
    if (tmpl.size() >= 2 && tmpl.front() == '"' && tmpl.back() == '"') return tmpl.substr(1, tmpl.size() - 2);
    return tmpl;
}

// Fills the alarm from one snapshot of the device row, so its fields agree even if the row is
// replaced meanwhile. The threshold's type and tags are added by resolveAlarmLocked.
Alarm DeviceAlarms::createAlarm(const AlarmParam& param, const std::string& content) const {
    auto row = device_.DeviceRow();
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

// Keeps an accepted value for each point and counts how often in a row the same differing value is
// seen. The first value seen is accepted without an alarm. The value records are used under
// alarmMutex, which stays held during the store call.
void DeviceAlarms::resolveValueChangeAlarm(const base::Point& point, const std::string& value) {
    std::lock_guard alarmLock(alarmMutex);
    auto it = valueRecordMap_.find(point.Code);
    if (it == valueRecordMap_.end()) {
        valueRecordMap_.emplace(point.Code, ValueRecord{value, std::nullopt, 0});
        return;
    }
    ValueRecord& rec = it->second;
    if (value == rec.Value) {
        // Back at the accepted value: the candidate and its count are dropped, so a short
        // excursion leaves no trace.
        rec = ValueRecord{value, std::nullopt, 0};
        return;
    }
    // The count goes on only for the same new value. With 5 accepted, the values 7, 7, 8 count 1,
    // 2, 1.
    std::int64_t count = (rec.NewValue && *rec.NewValue == value) ? rec.Periods + 1 : 1;
    auto row = device_.DeviceRow();
    auto& log = core::AppLogger();
    log.Error("值变化告警分析中，设备：" + row->Name + "的监测点：" + point.Name + "的值变化持续了" +
              std::to_string(count) + "次，当前值为" + value);
    // The comparison is strict: with VcDurationCycle 2, the third 7 in a row raises the alarm and
    // 7 becomes the accepted value. With 0 the first differing value does.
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
            rec = ValueRecord{value, std::nullopt, 0};
            return;
        }
        log.Error("插入设备中点位的值变化告警到数据库中发生异常",
                  {{"DeviceCode", row->Code}, {"PointCode", point.Code}, {"error", added.error().message}});
    }
    // Reached while the count is too low or after the store refused. The old accepted value stays,
    // so the next equal value counts on and, after a refusal, tries the insert again.
    rec = ValueRecord{rec.Value, value, count};
}

// Builds a threshold on the spot so that the offline state passes through the same record,
// counting and storing as a point. The callback runs when the alarm is stored or was already
// raised, but not while cycles are still being counted or when the insert fails.
void DeviceAlarms::DeviceOfflineAlarm(const std::function<void()>& callback) {
    auto row = device_.DeviceRow();
    AlarmParam p;
    p.Type = "device";
    p.PointCode = "__STATE__";
    p.Level = row->OfflineAlarmLevel;
    p.LimitType = -1;
    p.State = "0";
    AlarmThreshold t;
    t.Type = "4";
    t.Content = row->OfflineAlarmContent.empty() ? std::string("设备发生掉线告警掉线") : row->OfflineAlarmContent;
    // Zero selects counting by cycles in needAlarm: with an OfflineAlarmDurationCycle of 2, the
    // third call in a row raises the alarm.
    t.Duration = 0;
    t.DurationCycle = row->OfflineAlarmDurationCycle;
    resolveAlarm(p, &t, callback);
}

void DeviceAlarms::RecoverDeviceOfflineAlarm(const std::function<void()>& callback) {
    AlarmParam p;
    p.Type = "device";
    // Must be the same key as in DeviceOfflineAlarm, since the record is found by it. Without such
    // a record only the callback runs.
    p.PointCode = "__STATE__";
    p.State = "1";
    resolveAlarm(p, nullptr, callback);
}

}  // namespace ranvex::protocol::base
