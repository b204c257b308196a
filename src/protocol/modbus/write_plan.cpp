/*
 * Turns requested point values into Modbus write requests. PlanDeviceWrites hands two callbacks to
 * base::WriteRequested: one rejects points without a write function, the other converts a value
 * and files the request. Single writes go straight to the output, while multiple writes wait in
 * two lists that MergeWriteRuns joins into address runs afterwards. All steps add to one refusal
 * collector, whose lines are taken last. CoilBytes packs the coil text that merged requests carry.
 */
#include "protocol/modbus/write_plan.h"

#include <algorithm>

#include "protocol/modbus/data_encoder.h"
#include "protocol/modbus/data_type.h"
#include "protocol/modbus/slave_id.h"

namespace ranvex::protocol::modbus {

namespace {

// The function code a point is written with, or empty when it cannot be written.
std::string writeFunction(const WritePoint& p) {
    // A write code configured directly is kept as it is. For the read codes "01" and "03",
    // ReadSeparately picks the single write, which is never merged, over the multiple write.
    // Read-only inputs, "02" and "04", fall through to the empty result.
    if (p.Function == "05" || p.Function == "06" || p.Function == "15" || p.Function == "16") return p.Function;
    if (p.Function == "01") return p.ReadSeparately ? "05" : "15";
    if (p.Function == "03") return p.ReadSeparately ? "06" : "16";
    return {};
}

// Register data to write, or false after the refusal was added.
bool convertRegisters(std::string_view device, const WritePoint& p, const std::string& fn, const std::string& value,
                      std::vector<uint8_t>& data, base::WriteRefusals& refusals) {
    const int64_t code = EffectiveDataType(p.DataType);
    const std::string head = base::PointPrefix(device, p.Code);
    const std::string P = head + "写入数据数据按照数据类型配置dataType=" + std::to_string(code);
    // StringToBytes takes an int, so a wider code is refused here instead of being narrowed into
    // some other, possibly valid, type.
    if (code != static_cast<int>(code)) {
        refusals.Add(head + "写入数据数据时不支持按照dataType=" + std::to_string(code) + "进行数据转换");
        return false;
    }
    auto run = StringToBytes(value, static_cast<int>(code));
    if (!run) {
        // Type 16 is the two-byte BCD, limited to 4 digits; the other BCD failures are worded for
        // 8 digits.
        const bool two = code == 16;
        switch (run.error().failure) {
            case EncodeFailure::Unreadable:
                refusals.Add(P + "进行数据转换时发生异常", run.error().message);
                break;
            case EncodeFailure::BcdTooLong:
                refusals.Add(P + (two ? "进行数据转换时发生异常, TWO_BYTE_BCD类型的值应为小于等于4位的数字"
                                      : "进行数据转换时发生异常, 此dataType类型的值应为小于等于8位的数字"));
                break;
            case EncodeFailure::BcdPairUnreadable:
                refusals.Add(P + (two ? "进行数据转换时发生异常, 要写入的值应为小于等于4位的数字"
                                      : "进行数据转换时发生异常, 要写入的值应为小于等于8位的数字"));
                break;
            case EncodeFailure::Unsupported:
                refusals.Add(head + "写入数据数据时不支持按照dataType=" + std::to_string(code) + "进行数据转换");
                break;
        }
        return false;
    }
    // A single register takes two bytes (none writes 0); multiple registers take whole
    // registers, at least one. Anything else would write other registers than asked.
    const std::size_t n = run->size();
    if (fn == "06" && n != 0 && n != 2) {
        const std::string why = "a single register holds 2 bytes, the value has " + std::to_string(n);
        refusals.Add(P + "进行数据转换时发生异常", why);
        return false;
    }
    if (fn == "16" && (n == 0 || n % 2 != 0)) {
        const std::string why = "registers hold whole pairs of bytes, the value has " + std::to_string(n);
        refusals.Add(P + "进行数据转换时发生异常", why);
        return false;
    }
    // The output is assigned only on success, so a refusal leaves the caller's data as it was.
    data = std::move(*run);
    return true;
}

}  // namespace

DeviceWrites PlanDeviceWrites(std::string_view deviceCode, std::string_view slaveIdText,
                              const std::vector<std::pair<WritePoint, std::string>>& selected,
                              const FormulaRunner& formula) {
    base::WriteRefusals refusals;
    DeviceWrites out;
    // With nothing selected, the device gets a single refusal line and no formula runs.
    if (selected.empty()) {
        refusals.Add("设备(code=" + std::string(deviceCode) + ")写入数据数据时没有找到对应的点位配置");
        out.Lines = refusals.Take();
        return out;
    }
    std::vector<WriteDataVo> multiCoils, multiRegisters;
    // A point that cannot be written is refused before its formula runs.
    const auto writable = [&](const WritePoint& p) {
        if (!writeFunction(p).empty()) return true;
        refusals.Add("功能码异常，无法写入数据，deviceCode=" + std::string(deviceCode) + ", pointCode:" + p.Code);
        return false;
    };
    // Each refusal returns before the request is filed, so a refused point adds a line but no
    // request, and the other points are unaffected.
    const auto convert = [&](const WritePoint& p, std::string value) {
        const std::string fn = writeFunction(p);
        WriteDataVo vo;
        vo.Function = fn;
        vo.Address = static_cast<uint16_t>(p.Start);
        // Holds for "05" and "06" only; "15" and "16" replace it below with the count their
        // payload really has, because MergeWriteRuns relies on Quantity to find the next address.
        vo.Quantity = static_cast<uint16_t>(p.Length);
        if (fn == "05" || fn == "15") {
            if (value != "1" && value != "0") {
                refusals.Add(base::PointPrefix(deviceCode, p.Code) + "要写入的值不合法，值应为0或1，当前值为" + value);
                return;
            }
            if (fn == "05") {
                // Modbus encodes a single coil as FF 00 for on and 00 00 for off. Multiple coils
                // stay as text, since bits from separate points could not be joined by appending
                // bytes.
                vo.Data = value == "1" ? std::vector<uint8_t>{0xFF, 0x00} : std::vector<uint8_t>{0x00, 0x00};
            } else {
                vo.CoilValStr = value;
                vo.Quantity = 1;
            }
        } else {
            if (!convertRegisters(deviceCode, p, fn, value, vo.Data, refusals)) return;
            // Two bytes make one register, so 4 bytes of data give Quantity 2 whatever Length was
            // configured. convertRegisters has already refused odd and empty data.
            if (fn == "16") vo.Quantity = static_cast<uint16_t>(vo.Data.size() / 2);
        }

        // Parsed per point, after its value was accepted: a bad slave address gives one line for
        // each otherwise writable point, and a point with a bad value reports only that.
        auto slave = ParseSlaveId(slaveIdText);
        if (!slave) {
            const std::string why = "parsing \"" + std::string(slaveIdText) + "\": not a slave address from 0 to 255";
            refusals.Add("从机地址转换失败，slaveId:" + std::string(slaveIdText), why);
            return;
        }
        vo.SlaveId = *slave;

        if (fn == "05" || fn == "06") {
            out.Requests.push_back(std::move(vo));
        } else if (fn == "15") {
            multiCoils.push_back(std::move(vo));
        } else {
            multiRegisters.push_back(std::move(vo));
        }
    };
    base::WriteRequested(deviceCode, selected, refusals, writable, convert, formula);
    // Coils and registers are merged apart because a request carries one function code. Coil runs
    // are put ahead of register runs.
    for (auto* list : {&multiCoils, &multiRegisters}) {
        for (auto& vo : MergeWriteRuns(std::move(*list))) out.Requests.push_back(std::move(vo));
    }
    out.Lines = refusals.Take();
    return out;
}

// Needs input of a single function code, as only address and slave are compared. The stable sort
// keeps writes to the same address in their requested order; they do not continue one another, so
// both are kept and the later one stays later.
std::vector<WriteDataVo> MergeWriteRuns(std::vector<WriteDataVo> requests) {
    std::stable_sort(requests.begin(), requests.end(),
                     [](const WriteDataVo& a, const WriteDataVo& b) { return a.Address < b.Address; });
    std::vector<WriteDataVo> out;
    for (auto& r : requests) {
        if (!out.empty()) {
            WriteDataVo& run = out.back();
            // A run never wraps past the last address.
            if (int{run.Address} + int{run.Quantity} == int{r.Address} && run.SlaveId == r.SlaveId) {
                run.Quantity = static_cast<uint16_t>(run.Quantity + r.Quantity);
                run.CoilValStr += r.CoilValStr;
                run.Data.insert(run.Data.end(), r.Data.begin(), r.Data.end());
                continue;
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<uint8_t> CoilBytes(std::string_view coilValStr) {
    // Rounds up to whole bytes, so 10 coils take 2 bytes and the unused high bits stay 0. The text
    // "1011" sets bits 0, 2 and 3, giving 0x0D.
    std::vector<uint8_t> bytes((coilValStr.size() + 7) / 8, 0);
    for (std::size_t k = 0; k < coilValStr.size(); ++k) {
        if (coilValStr[k] == '1') bytes[k / 8] |= static_cast<uint8_t>(1u << (k % 8));
    }
    return bytes;
}

}  // namespace ranvex::protocol::modbus
