#include "protocol/dianzong/write_plan.h"

#include <algorithm>
#include <unordered_map>

#include "core/logger.h"
#include "protocol/dianzong/point_decoder.h"

namespace ranvex::protocol::dianzong {

DeviceCommands PlanDeviceCommands(const base::Device& device, const std::vector<base::Point>& points,
                                  const std::vector<std::pair<std::string, std::string>>& values,
                                  const FormulaRunner& formula) {
    DeviceCommands out;
    auto refuse = [&](std::string line, std::string error = {}) {
        if (error.empty()) {
            core::AppLogger().Error(line);
        } else {
            core::AppLogger().Error(line, {{"error", error}});
        }
        out.Lines.push_back(std::move(line));
    };

    const auto address = ParseDecimal(device.SlaveId);
    if (!address || *address < 1 || *address > 254) {
        refuse("设备deviceCode=" + device.Code + "配置的电总协议Address(表字段slave_id)错误，应为1-254的值，当前值为" +
               device.SlaveId);
        return out;
    }
    std::unordered_map<std::string, std::string> byCode;
    for (const auto& [code, value] : values) byCode[code] = value;

    for (const base::Point& p : points) {
        auto it = byCode.find(p.Code);
        if (it == byCode.end()) continue;
        std::string value = it->second;
        const std::string& f = p.WriteValueFormula.empty() ? p.ValueFormula : p.WriteValueFormula;
        if (!f.empty()) {
            auto r = formula(f, value);
            if (!r) {
                refuse("设备(code=" + device.Code + ")下点位(code=" + p.Code + ")写入数据数据使用公式" + f +
                           "进行格式化时发生异常",
                       r.error().message);
                continue;
            }
            value = std::move(*r);
        }
        // The value becomes the frame's INFO as it is: anything but hex digits (a "~" or
        // a CR above all) would put other frames on the line.
        if (!IsHexText(value)) {
            refuse("设备(code=" + device.Code + ")下点位(code=" + p.Code +
                   ")写入的数据不是十六进制字符，无法作为电总协议的COMMAND INFO发送");
            continue;
        }
        writeCmdVo cmd{p.Ver, static_cast<std::uint8_t>(*address), p.Cid1, p.Function, std::move(value)};
        if (std::find(out.Commands.begin(), out.Commands.end(), cmd) == out.Commands.end())
            out.Commands.push_back(std::move(cmd));
    }
    return out;
}

}  // namespace ranvex::protocol::dianzong
