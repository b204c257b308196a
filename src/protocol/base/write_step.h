#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "models/common/request.h"
#include "platform/error/error.h"
#include "protocol/base/point_prefix.h"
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

namespace detail {
template <class P>
const P& pointOf(const P& p) {
    return p;
}
template <class P>
const P& pointOf(const P* p) {
    return *p;
}
// The point type of a list of requested points.
template <class Requested>
using RequestedPoint = std::remove_cvref_t<decltype(pointOf(std::declval<const Requested&>().begin()->first))>;
}  // namespace detail

// The write step of one device: for each requested point (a point or a pointer to one, with
// its value) in order, admit(point) may refuse it before its formula (adding its own line);
// the value after the point's write formula goes to convert(point, value), the driver's own
// conversion. A failed formula refuses its point.
template <class Requested, class Admit, class Convert>
    requires std::predicate<Admit&, const detail::RequestedPoint<Requested>&>
void WriteRequested(std::string_view device, const Requested& requested, WriteRefusals& refusals, Admit&& admit,
                    Convert&& convert, const FormulaRunner& formula = ApplyValueFormula) {
    for (const auto& [p, value] : requested) {
        const auto& point = detail::pointOf(p);
        if (!admit(point)) continue;
        auto formatted = FormatWriteValue(device, point, value, refusals, formula);
        if (formatted) convert(point, std::move(*formatted));
    }
}

// The write step without checks of its own: every requested point goes through its formula.
template <class Requested, class Convert>
void WriteRequested(std::string_view device, const Requested& requested, WriteRefusals& refusals, Convert&& convert,
                    const FormulaRunner& formula = ApplyValueFormula) {
    WriteRequested(
        device, requested, refusals, [](const auto&) { return true; }, std::forward<Convert>(convert), formula);
}

// The devices of a request: for each of its entries and each device among `devices` with the
// entry's code, visit(config, requested) with the device's requested points in its point order
// (possibly none). A visit that answers false ends the request.
template <class DeviceList, class Visit>
void ForEachRequestedDevice(const DeviceList& devices, const models::common::WriteDataParams& params, Visit&& visit) {
    for (const auto& entry : params.DeviceValues) {
        const PointValueMap values = PointValuesOf(entry.PointValues);
        for (const auto& device : devices) {
            const auto cfg = device->Config();
            if (cfg->Device.Code != entry.DeviceCode) continue;
            if (!visit(*cfg, RequestedPoints(*cfg->Points, values))) return;
        }
    }
}

// The whole write step of a driver without checks of its own: every requested point of every
// device of the request through its write formula to convert(config, point, value).
template <class DeviceList, class Convert>
void ForEachWrite(const DeviceList& devices, const models::common::WriteDataParams& params,
                  WriteRefusals& refusals, Convert&& convert, const FormulaRunner& formula = ApplyValueFormula) {
    ForEachRequestedDevice(devices, params, [&](const auto& cfg, const auto& requested) {
        WriteRequested(
            cfg.Device.Code, requested, refusals,
            [&](const auto& point, std::string value) { convert(cfg, point, std::move(value)); }, formula);
        return true;
    });
}

}  // namespace ranvex::protocol::base
