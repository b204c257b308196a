#include "protocol/base/read_batch.h"

#include <utility>

#include "core/logger.h"
#include "protocol/base/base_device.h"
#include "protocol/base/value_formula.h"

namespace ranvex::protocol::base {

namespace {

core::Logger& logger() { return core::AppLogger(); }

std::string pointHead(const std::string& device, const std::string& point) {
    return "设备(code=" + device + ")下点位(code=" + point + ")";
}

}  // namespace

ReadBatch::ReadBatch(BaseDevice& device, std::size_t expected, FormulaText wording)
    : device_(device),
      row_(device.DeviceRow()),
      wording_(wording),
      // The per-point info line is built only when it is written.
      info_(logger().Enabled(core::Level::Info)) {
    entries_.reserve(expected);
}

ReadBatch::~ReadBatch() {
    if (finished_ || entries_.empty()) return;
    std::vector<bool> changed;
    store(changed);
}

void ReadBatch::Add(const Point& point, std::string value) {
    if (!point.ValueFormula.empty()) {
        if (auto formatted = ApplyValueFormula(point.ValueFormula, value)) {
            value = std::move(*formatted);
        } else {
            const std::string shown = wording_ == FormulaText::WithValue ? "(" + value + ")" : std::string();
            logger().Error(pointHead(row_->Code, point.Code) + "读取的数据" + shown + "使用公式" + point.ValueFormula +
                               "进行格式化时发生异常",
                           {{"error", formatted.error().message}});
        }
    }
    if (point.UseAlarm || point.UseValueChange) candidates_.push_back({&point, value});
    if (info_) logger().Info(pointHead(row_->Code, point.Code) + "读取的数据:" + value);
    entries_.push_back({&point, std::move(value)});
}

void ReadBatch::store(std::vector<bool>& changed) {
    // One data map for the batch: it is replaced only while no collection of the device runs.
    device_.Values()->SetIfDifferentEach(
        entries_.size(), [&](std::size_t i) -> const std::string& { return entries_[i].point->Code; },
        [&](std::size_t i) -> const std::string& { return entries_[i].value; }, changed);
}

void ReadBatch::Finish() {
    if (finished_) return;
    finished_ = true;
    std::vector<bool> changed;
    store(changed);
    ChangeList changes;
    changes.Reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (changed[i]) changes.Add(entries_[i].point->Code, std::move(entries_[i].value));
    }
    device_.PushChangeList(changes);
    if (!candidates_.empty()) device_.AnalysisAlarm(candidates_);
}

}  // namespace ranvex::protocol::base
