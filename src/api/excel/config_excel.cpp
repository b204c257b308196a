#include "api/excel/config_excel.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <span>
#include <system_error>
#include <variant>

#include "core/logger.h"
#include "models/config/protocol_word.h"

namespace ranvex::api {

namespace {

using models::config::AlarmThreshold;
using models::config::Device;
using models::config::DeviceModel;
using models::config::Point;
using models::config::ProtocolInstance;
using platform::xlsx::Row;

// Column numbers, A = 0.
enum Col : int { A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X };

// How one column is read.
enum class Rule {
    Text,      // the cell, unchanged
    TextOr,    // the cell, or `text` when it is empty
    Required,  // the cell; empty rejects the row
    Int,       // a 64-bit integer; anything else, empty included, rejects
    IntOr,     // `def` when empty, otherwise an integer
    Number,    // a decimal floating-point number; empty rejects with `reason`, unreadable with `text`
    FlagOne,   // true exactly for "1"
    FlagTrue,  // true exactly for "TRUE"
    Fixed,     // `def` (integers) or `text` (texts), the cell is not read
    Check,     // no column: `check` runs and may reject the row
};

struct Reject {
    std::string reason;
    std::string error;   // the parse failure, when the reason comes from one
    bool quiet = false;  // not logged
};

template <class E>
using Field = std::variant<std::monostate, std::string E::*, int64_t E::*, double E::*, bool E::*>;

// Everything a rule may look at while a row is read. The record is filled in
// column order, so a rule can read the fields of the columns before it.
template <class E>
struct Ctx {
    const Row& row;
    E& rec;
    ConfigLookups& maps;
    std::string word;  // protocol word of the row's instance (devices) or owner (points)

    std::string_view cell(int col) const {
        return static_cast<size_t>(col) < row.size() ? std::string_view(row[static_cast<size_t>(col)]) : std::string_view();
    }
};

template <class E>
struct Column {
    int col;
    Rule rule;
    Field<E> field;
    std::string_view reason = {};
    int64_t def = 0;
    std::string_view text = {};
    bool (*when)(const Ctx<E>&) = nullptr;  // the column counts only when this holds
    size_t moreThan = 0;                    // the column counts only for rows of more cells than this
    std::optional<std::string> (*check)(Ctx<E>&) = nullptr;  // Rule::Check only
    bool quiet = false;
};

template <class E>
struct Sheet {
    std::string_view name;
    size_t minCells;
    std::string_view shortReason;
    std::span<const Column<E>> columns;
    void (*fix)(E&);                                  // the values every accepted row receives
    void (*accept)(const E&, ConfigLookups&);         // the lookup entry of an accepted row
};

std::optional<int64_t> parseInt(std::string_view s, std::string& error) {
    std::string_view digits = s;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    bool signOk = digits.size() == s.size() || (!digits.empty() && digits[0] >= '0' && digits[0] <= '9');
    if (ec == std::errc() && p == digits.data() + digits.size() && !digits.empty() && signOk) return v;
    error = "parsing \"" + std::string(s) + "\": " +
            (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    return std::nullopt;
}

std::optional<double> parseNumber(std::string_view s, std::string& error) {
    // Decimal notation only: no "inf", "nan" or hexadecimal forms.
    bool decimal = !s.empty() && s.find_first_not_of("0123456789+-.eE") == std::string_view::npos;
    std::string_view body = s;
    if (!body.empty() && body[0] == '+') body.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
    if (decimal && ec == std::errc() && p == body.data() + body.size() && !body.empty() && body[0] != '+' &&
        std::isfinite(v))
        return v;
    error = "parsing \"" + std::string(s) + "\": " +
            (ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    return std::nullopt;
}

template <class E, class T>
void set(E& rec, const Field<E>& field, T value) {
    auto f = std::get_if<T E::*>(&field);
    assert(f && "column rule does not match its field type");
    if (f) rec.**f = std::move(value);
}

// Runs a sheet's columns over one row, stopping at the first rejection.
template <class E>
std::optional<Reject> walk(std::span<const Column<E>> columns, Ctx<E>& ctx) {
    for (const auto& c : columns) {
        if (c.moreThan && ctx.row.size() <= c.moreThan) continue;
        if (c.when && !c.when(ctx)) continue;
        std::string_view cell = ctx.cell(c.col);
        std::string error;
        switch (c.rule) {
            case Rule::Check:
                if (auto reason = c.check(ctx)) return Reject{std::move(*reason), {}, c.quiet};
                break;
            case Rule::Text: set(ctx.rec, c.field, std::string(cell)); break;
            case Rule::TextOr: set(ctx.rec, c.field, std::string(cell.empty() ? c.text : cell)); break;
            case Rule::Required:
                if (cell.empty()) return Reject{std::string(c.reason), {}, c.quiet};
                set(ctx.rec, c.field, std::string(cell));
                break;
            case Rule::Int:
            case Rule::IntOr: {
                if (c.rule == Rule::IntOr && cell.empty()) {
                    set(ctx.rec, c.field, c.def);
                    break;
                }
                auto v = parseInt(cell, error);
                if (!v) return Reject{std::string(c.reason), std::move(error), c.quiet};
                set(ctx.rec, c.field, *v);
                break;
            }
            case Rule::Number: {
                if (cell.empty()) return Reject{std::string(c.reason), {}, c.quiet};
                auto v = parseNumber(cell, error);
                if (!v) return Reject{std::string(c.text), std::move(error), c.quiet};
                set(ctx.rec, c.field, *v);
                break;
            }
            case Rule::FlagOne: set(ctx.rec, c.field, cell == "1"); break;
            case Rule::FlagTrue: set(ctx.rec, c.field, cell == "TRUE"); break;
            case Rule::Fixed:
                if (std::holds_alternative<std::string E::*>(c.field)) {
                    set(ctx.rec, c.field, std::string(c.text));
                } else {
                    set(ctx.rec, c.field, c.def);
                }
                break;
        }
    }
    return std::nullopt;
}

std::string rowMessage(std::string_view sheet, size_t rowNumber, std::string_view reason) {
    std::string msg = "Excel配置文件中 ";
    msg += sheet;
    msg += " Sheet页的第";
    msg += std::to_string(rowNumber);
    msg += reason;
    return msg;
}

template <class E>
void readSheet(const Sheet<E>& sheet, const ConfigWorkbookReader::SheetStream& source, ConfigLookups& maps,
               std::vector<E>& out, SheetReport& report, std::size_t& kept) {
    // A sheet that turns out unreadable part way gives nothing: its records, lookups and
    // messages are dropped, and only a readable sheet's messages are logged.
    const std::size_t outBefore = out.size();
    const ConfigLookups mapsBefore = maps;
    const std::size_t keptBefore = kept;
    struct Kept {
        std::string message;
        std::string error;
        bool quiet;
    };
    std::vector<Kept> keptRows;
    auto reject = [&](std::uint64_t number, const Reject& r) {
        if (kept >= kMaxRowMessages) {
            ++report.omitted;
            return;
        }
        ++kept;
        keptRows.push_back({rowMessage(sheet.name, number, r.reason), r.error, r.quiet});
    };
    const Reject shortRow{std::string(sheet.shortReason), {}, false};
    std::uint64_t next = 2;  // row 1 is the header
    auto visit = [&](std::uint64_t number, platform::xlsx::Row&& row) {
        // Rows without a filled cell between the filled ones are short rows.
        for (; next < number; ++next) reject(next, shortRow);
        if (number < next) return;
        next = number + 1;
        E rec{};
        sheet.fix(rec);
        Ctx<E> ctx{row, rec, maps, {}};
        std::optional<Reject> rejected;
        if (row.size() < sheet.minCells) {
            rejected = shortRow;
        } else {
            rejected = walk(sheet.columns, ctx);
        }
        if (!rejected) {
            sheet.accept(rec, maps);
            out.push_back(std::move(rec));
            return;
        }
        reject(number, *rejected);
    };
    auto read = source(sheet.name, visit);
    if (!read) {
        report.failure = read.error();
        out.resize(outBefore);
        maps = mapsBefore;
        kept = keptBefore;
        report.omitted = 0;
        return;
    }
    for (auto& k : keptRows) {
        if (!k.quiet) {
            if (k.error.empty()) {
                core::AppLogger().Error(k.message);
            } else {
                core::AppLogger().Error(k.message, {{"error", k.error}});
            }
        }
        report.messages.push_back(std::move(k.message));
    }
    if (report.omitted > 0) core::AppLogger().Error(OmittedRowsMessage(sheet.name, report.omitted));
}

// ---- protocol instances ------------------------------------------------------

using PI = ProtocolInstance;
using PICol = Column<PI>;

template <const char* Word>
void fixInstance(PI& pi) {
    pi.Protocol = Word;
    pi.State = 1;
}
template <const char* Word>
void acceptInstance(const PI& pi, ConfigLookups& maps) {
    maps.instances[pi.Code] = Word;
}
using models::config::kDianzong;
using models::config::kIec104;
using models::config::kModbus;
using models::config::kSnmp;

bool isTcp(const Ctx<PI>& c) { return c.rec.ModType == "tcp"; }
bool notTcp(const Ctx<PI>& c) { return c.rec.ModType != "tcp"; }

const PICol kModbusColumns[] = {
    {A, Rule::Required, &PI::Name, "行配置错误，名称不能为空!"},
    {B, Rule::Required, &PI::Code, "行配置错误，编码不能为空!"},
    {C, Rule::Required, &PI::ModType, "行配置错误，协议类型不能为空!"},
    {D, Rule::Required, &PI::Ip, "行配置错误，IP不能为空!", 0, {}, isTcp},
    {D, Rule::Text, &PI::Ip, {}, 0, {}, notTcp},
    {E, Rule::Required, &PI::Port, "行配置错误，端口不能为空!"},
    {F, Rule::Fixed, &PI::BaudRate, {}, 9600, {}, isTcp},
    {F, Rule::IntOr, &PI::BaudRate, "行波特率配置错误!", 9600, {}, notTcp},
    {G, Rule::Fixed, &PI::DataBits, {}, 8, {}, isTcp},
    {G, Rule::IntOr, &PI::DataBits, "行数据位配置错误!", 8, {}, notTcp},
    {H, Rule::Fixed, &PI::StopBits, {}, 1, {}, isTcp},
    {H, Rule::IntOr, &PI::StopBits, "行停止位配置错误!", 1, {}, notTcp},
    {I, Rule::Fixed, &PI::Parity, {}, 0, "N", isTcp},
    {I, Rule::TextOr, &PI::Parity, {}, 0, "N", notTcp},
    {J, Rule::Int, &PI::Period, "行数据采集周期配置错误!"},
    {K, Rule::IntOr, &PI::Timeout, "行超时时间配置错误!", 0},
    {L, Rule::IntOr, &PI::Retries, "行重试次数配置错误!", 0},
    {M, Rule::Text, &PI::Description},
};

const PICol kIec104Columns[] = {
    {A, Rule::Required, &PI::Name, "行配置错误，名称不能为空!"},
    {B, Rule::Required, &PI::Code, "行配置错误，编码不能为空!"},
    {C, Rule::Required, &PI::Ip, "行配置错误，IP不能为空!"},
    {D, Rule::Required, &PI::Port, "行配置错误，端口不能为空!"},
    {E, Rule::Int, &PI::Timeout, "行超时时间配置错误!"},
    {F, Rule::Int, &PI::Period, "行总召唤命令发送周期（秒）配置错误!"},
    {G, Rule::IntOr, &PI::Retries, "行断开连接口自动重连的时间间隔配置错误!", 30000},
    {H, Rule::Text, &PI::Description},
    {I, Rule::IntOr, &PI::BaudRate, "行传输原因长度配置错误!", 2},
    {J, Rule::IntOr, &PI::DataBits, "行公共地址长度配置错误!", 1},
    {K, Rule::IntOr, &PI::StopBits, "行信息体地址长度配置错误!", 3, {}, nullptr, 10},
    {L, Rule::IntOr, &PI::SendUnAckLimitK, "行给定时间未确认的帧最大值k配置错误!", 12, {}, nullptr, 11},
    {M, Rule::IntOr, &PI::SendUnAckTimeout1, "行发送后未得到认可的超时时间t1配置错误!", 15, {}, nullptr, 12},
    {N, Rule::IntOr, &PI::RecvUnAckTimeout2, "行收到的I帧必须确认的超时时间t2配置错误!", 10, {}, nullptr, 13},
    {O, Rule::IntOr, &PI::IdleTimeout3, "行发送测试U帧的超时时间t3配置错误!", 30, {}, nullptr, 14},
    {P, Rule::IntOr, &PI::RecvUnAckLimitW, "行I帧到达此数目时必须给予认可w配置错误!", 8, {}, nullptr, 15},
};

// SNMP: BaudRate holds the version, DataBits the v3 security level.
bool snmpV12(const Ctx<PI>& c) { return c.rec.BaudRate < 3; }
bool snmpV3(const Ctx<PI>& c) { return c.rec.BaudRate >= 3; }
bool snmpAuth(const Ctx<PI>& c) { return snmpV3(c) && (c.rec.DataBits == 2 || c.rec.DataBits == 3); }
bool snmpPriv(const Ctx<PI>& c) { return snmpV3(c) && c.rec.DataBits == 3; }
std::optional<std::string> snmpVersionCells(Ctx<PI>& c) {
    if (c.row.size() < (snmpV3(c) ? 13u : 11u)) return "行配置错误!";
    return std::nullopt;
}
std::optional<std::string> snmpAuthCells(Ctx<PI>& c) {
    if (c.row.size() < 15) return "行配置错误, v3 认证协议和v3 认证密钥不能为空!";
    return std::nullopt;
}
std::optional<std::string> snmpPrivCells(Ctx<PI>& c) {
    if (c.row.size() < 17) return "行配置错误，v3 加密方法和v3隐私密码不能为空!";
    return std::nullopt;
}

const PICol kSnmpColumns[] = {
    {A, Rule::Required, &PI::Name, "行配置错误，名称不能为空!"},
    {B, Rule::Required, &PI::Code, "行配置错误，编码不能为空!"},
    {C, Rule::Required, &PI::Ip, "行配置错误，IP不能为空!"},
    {D, Rule::Required, &PI::Port, "行配置错误，端口不能为空!"},
    {E, Rule::Int, &PI::Period, "行数据采集周期配置错误!"},
    {F, Rule::Int, &PI::Timeout, "行超时时间配置错误!"},
    {G, Rule::IntOr, &PI::Retries, "行重试次数配置错误!", 0},
    {H, Rule::Int, &PI::BaudRate, "行Snmp协议版本配置错误!"},
    {I, Rule::Text, &PI::Transport},
    {-1, Rule::Check, {}, {}, 0, {}, nullptr, 0, snmpVersionCells},
    {J, Rule::Text, &PI::ReadCommunity, {}, 0, {}, snmpV12},
    {K, Rule::Text, &PI::AuthPassword, {}, 0, {}, snmpV12},
    {L, Rule::Text, &PI::ReadCommunity, {}, 0, {}, snmpV3},
    {M, Rule::IntOr, &PI::DataBits, "行v3 安全级别配置错误!", 0, {}, snmpV3},
    {-1, Rule::Check, {}, {}, 0, {}, snmpAuth, 0, snmpAuthCells},
    {N, Rule::Required, &PI::AuthProtocol, "行未配置v3 认证协议!", 0, {}, snmpAuth, 0, nullptr, true},
    {O, Rule::Required, &PI::AuthPassword, "行未配置v3 认证密码!", 0, {}, snmpAuth, 0, nullptr, true},
    {-1, Rule::Check, {}, {}, 0, {}, snmpPriv, 0, snmpPrivCells},
    {P, Rule::Required, &PI::ModType, "行未配置v3 加密方法!", 0, {}, snmpPriv, 0, nullptr, true},
    {Q, Rule::Required, &PI::PrivPassword, "行未配置v3 隐私密码!", 0, {}, snmpPriv, 0, nullptr, true},
    {R, Rule::Text, &PI::Parity, {}, 0, {}, snmpV3},
};

const PICol kPowerBusColumns[] = {
    {A, Rule::Required, &PI::Name, "行配置错误，名称不能为空!"},
    {B, Rule::Required, &PI::Code, "行配置错误，编码不能为空!"},
    {C, Rule::Required, &PI::Port, "行配置错误，端口不能为空!"},
    {D, Rule::IntOr, &PI::BaudRate, "行波特率配置错误!", 9600},
    {E, Rule::IntOr, &PI::DataBits, "行数据位配置错误!", 8},
    {F, Rule::IntOr, &PI::StopBits, "行停止位配置错误!", 1},
    {G, Rule::TextOr, &PI::Parity, {}, 0, "N"},
    {H, Rule::Int, &PI::Period, "行数据采集周期配置错误!"},
    {I, Rule::IntOr, &PI::Timeout, "行超时时间配置错误!", 0},
    {J, Rule::Text, &PI::Description},
};

const Sheet<PI> kModbusSheet = {kConfigSheets[0], 10, "行配置错误，未配置数据采集周期（J列）!", kModbusColumns,
                                fixInstance<kModbus>, acceptInstance<kModbus>};
// The short-row reason names column J on this sheet too.
const Sheet<PI> kIec104Sheet = {kConfigSheets[1], 10, "行配置错误，未配置数据采集周期（J列）!", kIec104Columns,
                                fixInstance<kIec104>, acceptInstance<kIec104>};
const Sheet<PI> kSnmpSheet = {kConfigSheets[2], 9, "行配置错误!", kSnmpColumns, fixInstance<kSnmp>,
                              acceptInstance<kSnmp>};
const Sheet<PI> kPowerBusSheet = {kConfigSheets[3], 8, "行配置错误，未配置数据采集周期（H列）!", kPowerBusColumns,
                                  fixInstance<kDianzong>, acceptInstance<kDianzong>};

// ---- device models -----------------------------------------------------------

const Column<DeviceModel> kModelColumns[] = {
    {A, Rule::Required, &DeviceModel::Name, "行配置错误，名称不能为空!"},
    {B, Rule::Required, &DeviceModel::Code, "行配置错误，编码不能为空!"},
    {C, Rule::Required, &DeviceModel::Protocol, "行配置错误，协议不能为空!"},
};
const Sheet<DeviceModel> kModelSheet = {
    kConfigSheets[4], 3, "行配置错误，未配置协议!", kModelColumns, [](DeviceModel&) {},
    [](const DeviceModel& m, ConfigLookups& maps) { maps.models[m.Code] = m.Protocol; }};

// ---- devices -----------------------------------------------------------------

bool usesModel(const Ctx<Device>& c) { return !c.cell(B).empty() && !c.cell(C).empty(); }
// The device map entry is made as soon as the instance is known, so a device
// rejected by a later column still owns its points.
std::optional<std::string> findInstance(Ctx<Device>& c) {
    auto it = c.maps.instances.find(c.rec.PiCode);
    if (it == c.maps.instances.end()) return "行配置错误，未找到协议实例编码对应的协议实例!";
    c.word = it->second;
    c.maps.devices[c.rec.Code] = c.word;
    return std::nullopt;
}
bool needsAddress(const Ctx<Device>& c) { return c.word == kModbus || c.word == kIec104 || c.word == kDianzong; }
bool noAddress(const Ctx<Device>& c) { return !needsAddress(c); }

const Column<Device> kDeviceColumns[] = {
    {A, Rule::Required, &Device::PiCode, "行配置错误，协议实例编码不能为空!"},
    {B, Rule::Text, &Device::ModelCode},
    {C, Rule::Int, &Device::UseModelMethod, "行设备模型使用方式配置错误!", 0, {}, usesModel},
    {D, Rule::Required, &Device::Name, "行配置错误，名称不能为空!"},
    {E, Rule::Required, &Device::Code, "行配置错误，编码不能为空!"},
    {-1, Rule::Check, {}, {}, 0, {}, nullptr, 0, findInstance},
    {F, Rule::Required, &Device::SlaveId, "行未配置Modbus站号/Iec104公共地址/PowerBus的设备地址!", 0, {}, needsAddress},
    {F, Rule::Text, &Device::SlaveId, {}, 0, {}, noAddress},
    {G, Rule::IntOr, &Device::ReadInterval, "行通信间隔配置错误!", 0},
    {H, Rule::IntOr, &Device::OfflineRetryPeriod, "行掉线重试周期配置错误!", 0},
    {I, Rule::IntOr, &Device::OfflineDurationCycle, "行通信中断状持续周期数配置错误!", 0},
    {J, Rule::IntOr, &Device::OfflineAlarmDurationCycle, "行掉线告警滤波周期配置错误!", 0},
    {K, Rule::FlagOne, &Device::OfflineAlarmFlag},
    {L, Rule::Text, &Device::OfflineAlarmLevel},
    {M, Rule::Text, &Device::OfflineAlarmContent},
    {N, Rule::IntOr, &Device::FastOfflineNum, "行快速掉线告警异常数配置错误!", 0},
    {O, Rule::FlagTrue, &Device::PushToMq},
    {P, Rule::IntOr, &Device::PushType, "行数据推送类型配置错误!", 0},
    {Q, Rule::IntOr, &Device::PushPeriod, "行数据推送周期配置错误!", 0},
    {R, Rule::IntOr, &Device::ContinuePushPeriod, "行数据数据变化后持续推送周期数配置错误!", 0},
};
const Sheet<Device> kDeviceSheet = {kConfigSheets[5], 5, "行配置错误!", kDeviceColumns,
                                    [](Device& d) { d.State = 1; }, [](const Device&, ConfigLookups&) {}};

// ---- points ------------------------------------------------------------------

// The owner decides the protocol word: the device of C, else the model of D.
std::optional<std::string> findOwner(Ctx<Point>& c) {
    if (!c.rec.DeviceCode.empty()) {
        auto it = c.maps.devices.find(c.rec.DeviceCode);
        if (it == c.maps.devices.end())
            return "行配置错误，未获取到点位的设备编码（" + c.rec.DeviceCode + "）对应的设备信息!";
        c.word = it->second;
        return std::nullopt;
    }
    if (c.rec.ModelCode.empty()) return "行配置错误，设备编码和模型编码不能同时为空!";
    auto it = c.maps.models.find(c.rec.ModelCode);
    if (it == c.maps.models.end())
        return "行配置错误，未获取到点位的模型编码（" + c.rec.ModelCode + "）对应的设备信息!";
    c.word = it->second;
    return std::nullopt;
}
std::optional<std::string> pointCells(Ctx<Point>& c) {
    size_t n = c.row.size();
    if (c.word == kSnmp && n < 21) return "行配置错误，Snmp OID不能为空!";
    if (c.word == kDianzong && n <= 22) return "行配置错误，PowerBus版本号不能为空!";
    if (c.word == kModbus && n <= 4) return "行 modbus功能码 未配置, modbus协议的点位必须配置此属性!";
    return std::nullopt;
}
bool isModbus(const Ctx<Point>& c) { return c.word == kModbus; }
bool isSnmp(const Ctx<Point>& c) { return c.word == kSnmp; }
bool notSnmp(const Ctx<Point>& c) { return !isSnmp(c); }
bool isDianzong(const Ctx<Point>& c) { return c.word == kDianzong; }
bool notDianzong(const Ctx<Point>& c) { return !isDianzong(c); }
bool registers(const Ctx<Point>& c) { return isModbus(c) || isDianzong(c); }
bool notRegisters(const Ctx<Point>& c) { return !registers(c); }
bool addressed(const Ctx<Point>& c) { return registers(c) || c.word == kIec104; }
bool bitField(const Ctx<Point>& c) { return registers(c) && !c.cell(I).empty(); }
bool valueChange(const Ctx<Point>& c) { return c.rec.UseValueChange; }
std::optional<std::string> dataFlagAtZero(Ctx<Point>& c) {
    if (isDianzong(c) && c.rec.DataType == 1 && c.rec.Start != 0)
        return "行配置错误，PowerBus协议的点位使用数据解析类型1（对应DATAFLAG）时，PowerBus寄存器位置必须为0!";
    return std::nullopt;
}
std::optional<std::string> settleDataType(Ctx<Point>& c) {
    if (isModbus(c) && !c.cell(I).empty() && c.rec.BinaryLength > 0) c.rec.DataType = 1;
    if (c.rec.DataType == 0) c.rec.DataType = 3;
    return std::nullopt;
}

const Column<Point> kPointColumns[] = {
    {A, Rule::Required, &Point::Name, "行配置错误，名称不能为空!"},
    {B, Rule::Required, &Point::Code, "行配置错误，编码不能为空!"},
    {C, Rule::Text, &Point::DeviceCode},
    {D, Rule::Text, &Point::ModelCode},
    {-1, Rule::Check, {}, {}, 0, {}, nullptr, 0, findOwner},
    {-1, Rule::Check, {}, {}, 0, {}, nullptr, 0, pointCells},
    {E, Rule::Required, &Point::Function, "行 modbus功能码/PowerBus命令信息 不能为空!", 0, {}, registers},
    {E, Rule::Text, &Point::Function, {}, 0, {}, notRegisters},
    {F, Rule::Int, &Point::Start, "行 modbus寄存器位置/iec104信息对象地址/PowerBus寄存器位置 配置错误!", 0, {}, addressed, 5},
    {G, Rule::Int, &Point::Length, "行 modbus寄存器位置/iec104信息对象地址/PowerBus字节数量 配置错误!", 0, {}, addressed, 6},
    {H, Rule::IntOr, &Point::DataType, "行 Modbus/PowerBus数据解析类型 配置错误!", 0, {}, registers, 7},
    {-1, Rule::Check, {}, {}, 0, {}, registers, 7, dataFlagAtZero},
    {I, Rule::Int, &Point::BinaryPosition, "行取位起始位置配置错误!", 0, {}, bitField},
    {J, Rule::IntOr, &Point::BinaryLength, "行取位长度配置错误!", 1, {}, bitField},
    {-1, Rule::Check, {}, {}, 0, {}, registers, 7, settleDataType},
    {K, Rule::FlagTrue, &Point::ReadSeparately},
    {L, Rule::Text, &Point::ValueFormula},
    {M, Rule::Text, &Point::WriteValueFormula},
    {N, Rule::Text, &Point::OfflineValue},
    {O, Rule::Text, &Point::Unit},
    {P, Rule::FlagTrue, &Point::UseValueChange},
    {Q, Rule::Text, &Point::VcLevel},
    {R, Rule::Text, &Point::VcContent},
    {S, Rule::IntOr, &Point::VcDurationCycle, "行值变化滤波周期配置错误!", 0, {}, valueChange},
    {T, Rule::FlagTrue, &Point::UseAlarm},
    {U, Rule::Text, &Point::Cid1},
    {V, Rule::TextOr, &Point::ObjectType, {}, 0, "GET", isSnmp},
    {V, Rule::Text, &Point::ObjectType, {}, 0, {}, notSnmp},
    {W, Rule::Required, &Point::Ver, "行 PowerBus版本号 不能为空!", 0, {}, isDianzong},
    {W, Rule::Text, &Point::Ver, {}, 0, {}, notDianzong},
    {X, Rule::Text, &Point::CommdInfo},
};
const Sheet<Point> kPointSheet = {kConfigSheets[6], 3, "行配置错误!", kPointColumns, [](Point&) {},
                                  [](const Point&, ConfigLookups&) {}};

// ---- thresholds --------------------------------------------------------------

using AT = AlarmThreshold;
std::optional<std::string> thresholdType(Ctx<AT>& c) {
    const std::string& t = c.rec.Type;
    if (t.empty()) return "行配置错误，告警类型不能为空!";
    if (t != "0" && t != "1" && t != "2" && t != "3") return "行配置错误，告警类型只能为0、1、2、3中的一个!";
    if (c.row.size() < (t == "1" ? 15u : 9u)) return "行配置错误，告警类型为" + t + "的阈值所需的参数不全!";
    return std::nullopt;
}
std::optional<std::string> thresholdOwner(Ctx<AT>& c) {
    if (c.rec.DeviceCode.empty() && c.rec.ModelCode.empty()) return "行配置错误，设备编码和模型编码不能同时为空!";
    return std::nullopt;
}
bool limits(const Ctx<AT>& c) { return c.rec.Type == "1"; }
bool status(const Ctx<AT>& c) { return c.rec.Type != "1"; }
bool statusValueRequired(const Ctx<AT>& c) { return c.rec.Type == "0" || c.rec.Type == "2"; }
bool statusValueOptional(const Ctx<AT>& c) { return c.rec.Type == "3"; }

const Column<AT> kThresholdColumns[] = {
    {A, Rule::Text, &AT::Type},
    {-1, Rule::Check, {}, {}, 0, {}, nullptr, 0, thresholdType},
    {B, Rule::Text, &AT::DeviceCode},
    {C, Rule::Text, &AT::ModelCode},
    {-1, Rule::Check, {}, {}, 0, {}, nullptr, 0, thresholdOwner},
    {D, Rule::Required, &AT::PointCode, "行配置错误，点位编码不能为空!"},
    {E, Rule::Required, &AT::Content, "行配置错误，告警内容不能为空!"},
    {F, Rule::IntOr, &AT::Duration, "行告警滤波时长配置错误!", 0},
    {G, Rule::IntOr, &AT::DurationCycle, "行告警滤波周期配置错误!", 0},
    {H, Rule::Required, &AT::StatusValue, "行配置错误，状态阈值/脚本不能为空!", 0, {}, statusValueRequired},
    {H, Rule::Text, &AT::StatusValue, {}, 0, {}, statusValueOptional},
    {I, Rule::Required, &AT::StatusLevel, "行配置错误，状态告警级别/脚本告警级别/值变化告警级别不能为空!", 0, {}, status},
    {J, Rule::Text, &AT::UpperLimit, {}, 0, {}, limits},
    {K, Rule::Text, &AT::UpperLevel, {}, 0, {}, limits},
    {L, Rule::Number, &AT::TopLimit, "行配置错误，阈值告警的上限阈值不能为空!", 0,
     "行配置错误，阈值告警的上限阈值不是有效的浮点数!", limits},
    {M, Rule::Required, &AT::TopLevel, "行配置错误，阈值告警的上限告警级别不能为空!", 0, {}, limits},
    {N, Rule::Number, &AT::BottomLimit, "行配置错误，阈值告警的下限阈值不能为空!", 0,
     "行配置错误，阈值告警的下限阈值不是有效的浮点数!", limits},
    {O, Rule::Required, &AT::BottomLevel, "行配置错误，阈值告警的下限告警级别不能为空!", 0, {}, limits},
    {P, Rule::Text, &AT::LowerLimit, {}, 0, {}, limits, 16},
    {Q, Rule::Text, &AT::LowerLevel, {}, 0, {}, limits, 16},
    {R, Rule::Text, &AT::TopRecover, {}, 0, {}, limits},
    {S, Rule::Text, &AT::BottomRecover, {}, 0, {}, limits},
};
const Sheet<AT> kThresholdSheet = {kConfigSheets[7], 7, "行配置错误!", kThresholdColumns, [](AT&) {},
                                   [](const AT&, ConfigLookups&) {}};

}  // namespace

std::string OmittedRowsMessage(std::string_view sheet, std::uint64_t omitted) {
    return "Excel配置文件中 " + std::string(sheet) + " Sheet页另有" + std::to_string(omitted) + "行的错误信息未列出";
}

ConfigWorkbookReader::ConfigWorkbookReader(SheetRows rows)
    : rows_([rows = std::move(rows)](std::string_view sheet, const platform::xlsx::RowVisitor& visit) -> Result<void> {
          auto got = rows(sheet);
          if (!got) return Fail(got.error());
          for (std::size_t i = 0; i < got->size(); ++i) visit(i + 1, std::move((*got)[i]));
          return {};
      }) {}

ConfigWorkbookReader::ConfigWorkbookReader(SheetStream rows) : rows_(std::move(rows)) {}

ConfigWorkbookReader::ConfigWorkbookReader(platform::xlsx::Workbook& workbook)
    : rows_([&workbook](std::string_view sheet, const platform::xlsx::RowVisitor& visit) {
          return workbook.EachRow(sheet, visit);
      }) {}

SheetReport ConfigWorkbookReader::ReadSheet(std::size_t index) {
    SheetReport report;
    if (index >= kConfigSheets.size()) {
        report.failure = Error{ErrorKind::Invalid, "no configuration sheet " + std::to_string(index)};
        return report;
    }
    report.sheet = kConfigSheets[index];
    switch (index) {
        case 0: readSheet(kModbusSheet, rows_, lookups_, records_.instances, report, kept_); break;
        case 1: readSheet(kIec104Sheet, rows_, lookups_, records_.instances, report, kept_); break;
        case 2: readSheet(kSnmpSheet, rows_, lookups_, records_.instances, report, kept_); break;
        case 3: readSheet(kPowerBusSheet, rows_, lookups_, records_.instances, report, kept_); break;
        case 4: readSheet(kModelSheet, rows_, lookups_, records_.models, report, kept_); break;
        case 5: readSheet(kDeviceSheet, rows_, lookups_, records_.devices, report, kept_); break;
        case 6: readSheet(kPointSheet, rows_, lookups_, records_.points, report, kept_); break;
        case 7: readSheet(kThresholdSheet, rows_, lookups_, records_.thresholds, report, kept_); break;
    }
    return report;
}

ConfigWorkbook ReadConfigWorkbook(platform::xlsx::Workbook& workbook) {
    ConfigWorkbookReader reader(workbook);
    ConfigWorkbook out;
    for (std::size_t i = 0; i < kConfigSheets.size(); ++i) out.sheets.push_back(reader.ReadSheet(i));
    out.records = reader.TakeRecords();
    return out;
}

}  // namespace ranvex::api
