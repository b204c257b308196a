#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/common/request.h"
#include "platform/error/error.h"
#include "protocol/base/value_formula.h"

namespace ranvex::protocol::base {

using FormulaRunner = std::function<Result<std::string>(std::string_view formula, std::string_view value)>;

// The refusals of one write request, in order: each is logged at error level (with its
// error beside it when given) and answered as its line closed by "\n".
class WriteRefusals {
public:
    void Add(const std::string& line);
    void Add(const std::string& line, const std::string& error);
    const std::string& Text() const { return text_; }
    std::string Take() { return std::move(text_); }

private:
    std::string text_;
};

// "设备(code=<device>)下点位(code=<point>)", the head of a point's refusal.
std::string PointPrefix(std::string_view device, std::string_view point);

// A value after a point's write formula: its WriteValueFormula, else its ValueFormula.
// A formula that fails refuses the point and gives nothing.
std::optional<std::string> FormatWriteValue(std::string_view device, std::string_view point,
                                            const std::string& writeFormula, const std::string& readFormula,
                                            std::string value, WriteRefusals& refusals,
                                            const FormulaRunner& formula);

template <class P>
std::optional<std::string> FormatWriteValue(std::string_view device, const P& point, std::string value,
                                            WriteRefusals& refusals, const FormulaRunner& formula) {
    return FormatWriteValue(device, point.Code, point.WriteValueFormula, point.ValueFormula, std::move(value),
                            refusals, formula);
}

// The point values of one device of a request, by point code; of two values for one code
// the later one counts.
using PointValueMap = std::map<std::string, std::string>;
PointValueMap PointValuesOf(const std::vector<std::pair<std::string, std::string>>& values);
PointValueMap PointValuesOf(const std::vector<models::common::PointValueParam>& values);

// The points a request names, in the device's point order, each with its requested value.
template <class P>
std::vector<std::pair<const P*, std::string>> RequestedPoints(const std::vector<P>& points,
                                                              const PointValueMap& values) {
    std::vector<std::pair<const P*, std::string>> out;
    for (const auto& p : points) {
        auto it = values.find(p.Code);
        if (it != values.end()) out.emplace_back(&p, it->second);
    }
    return out;
}

// The write step of a driver: for each device of the request among `devices` and each of
// its requested points, the value after the point's write formula goes to
// convert(config, point, value), the driver's own conversion. A failed formula refuses
// its point.
template <class DeviceList, class Convert>
void ForEachWrite(const DeviceList& devices, const models::common::WriteDataParams& params,
                  WriteRefusals& refusals, Convert&& convert, const FormulaRunner& formula = ApplyValueFormula) {
    for (const auto& entry : params.DeviceValues) {
        const PointValueMap values = PointValuesOf(entry.PointValues);
        for (const auto& device : devices) {
            const auto cfg = device->Config();
            if (cfg->Device.Code != entry.DeviceCode) continue;
            for (auto& [p, requested] : RequestedPoints(*cfg->Points, values)) {
                auto value = FormatWriteValue(cfg->Device.Code, *p, std::move(requested), refusals, formula);
                if (value) convert(*cfg, *p, std::move(*value));
            }
        }
    }
}

}  // namespace ranvex::protocol::base
