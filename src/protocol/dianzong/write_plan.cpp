/*
 * Turns the values requested for one device into control commands. A bad device address refuses
 * the whole device, while a bad value refuses only its own point and the others go on. Refusals
 * gather in one collector and are returned beside the commands.
 */
#include "protocol/dianzong/write_plan.h"

#include <algorithm>

#include "protocol/dianzong/point_decoder.h"

namespace ranvex::protocol::dianzong {

DeviceCommands PlanDeviceCommands(const base::Device& device,
                                  const std::vector<std::pair<const base::Point*, std::string>>& requested,
                                  const FormulaRunner& formula) {
    DeviceCommands out;
    base::WriteRefusals refusals;
    // The range is tested on the 64-bit number, before the cast to one byte below, where 300 would
    // become 44.
    const auto address = ParseDecimal(device.SlaveId);
    if (!address || *address < 1 || *address > 254) {
        refusals.Add("设备deviceCode=" + device.Code + "配置的电总协议Address(表字段slave_id)错误，应为1-254的值，当前值为" +
                     device.SlaveId);
        out.Lines = refusals.Take();
        return out;
    }
    base::WriteRequested(
        device.Code, requested, refusals,
        [&](const base::Point& p, std::string value) {
            // The value becomes the frame's INFO as it is: anything but hex digits (a "~" or
            // a CR above all) would put other frames on the line.
            if (!IsHexText(value)) {
                refusals.Add(base::PointPrefix(device.Code, p.Code) +
                             "写入的数据不是十六进制字符，无法作为电总协议的COMMAND INFO发送");
                return;
            }
            writeCmdVo cmd{p.Ver, static_cast<std::uint8_t>(*address), p.Cid1, p.Function, std::move(value)};
            // Equality covers the value too, so points sharing a request but differing in value
            // each keep their command.
            if (std::find(out.Commands.begin(), out.Commands.end(), cmd) == out.Commands.end())
                out.Commands.push_back(std::move(cmd));
        },
        formula);
    out.Lines = refusals.Take();
    return out;
}

}  // namespace ranvex::protocol::dianzong
