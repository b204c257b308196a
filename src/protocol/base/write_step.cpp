/*
 * Prepares the values of a write request and collects what is refused. FormatWriteValue passes one
 * value through its formula and reports a failure to WriteRefusals, which logs the line and keeps
 * it for the answer; PointValuesOf turns a request's value list into a map by point code.
 */
#include "protocol/base/write_step.h"

#include "core/logger.h"

namespace ranvex::protocol::base {

void WriteRefusals::Add(const std::string& line) {
    core::AppLogger().Error(line);
    text_ += line;
    text_ += "\n";
}

// The error detail goes to the log alone; the answer text receives just the line.
void WriteRefusals::Add(const std::string& line, const std::string& error) {
    core::AppLogger().Error(line, {{"error", error}});
    text_ += line;
    text_ += "\n";
}

std::optional<std::string> FormatWriteValue(std::string_view device, std::string_view point,
                                            const std::string& writeFormula, const std::string& readFormula,
                                            std::string value, WriteRefusals& refusals,
                                            const FormulaRunner& formula) {
    // The write formula takes precedence and the read formula is the fallback. With both empty the
    // value passes unchanged and the runner is not called.
    const std::string& f = writeFormula.empty() ? readFormula : writeFormula;
    if (f.empty()) return value;
    auto r = formula(f, value);
    if (!r) {
        refusals.Add(PointPrefix(device, point) + "写入数据数据使用公式" + f + "进行格式化时发生异常", r.error().message);
        return std::nullopt;
    }
    return std::move(*r);
}

PointValueMap PointValuesOf(const std::vector<std::pair<std::string, std::string>>& values) {
    PointValueMap out;
    for (const auto& [code, value] : values) out[code] = value;
    return out;
}

PointValueMap PointValuesOf(const std::vector<models::common::PointValueParam>& values) {
    PointValueMap out;
    for (const auto& pv : values) out[pv.PointCode] = pv.Value;
    return out;
}

}  // namespace ranvex::protocol::base
