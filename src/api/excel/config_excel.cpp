/*
 * Reads the configuration workbook sheet by sheet into records, with a message for each bad row up
 * to a limit. Each sheet is described by a table of columns, and readSheet streams its rows
 * through that table, keeping the accepted records and the reasons for the rejected ones. The
 * sheets share lookups from code to protocol word: devices look up instances, points look up
 * devices or models. They must therefore be read in index order, as ReadConfigWorkbook does; the
 * reader holds lookups, records and message count between calls.
 */
#include "api/excel/config_excel.h"

#include <span>

#include "api/excel/sheet_columns.h"
#include "core/logger.h"
#include "models/config/protocol_word.h"

namespace ranvex::api {

namespace {

using models::config::AlarmThreshold;
using models::config::Device;
using models::config::DeviceModel;
using models::config::Point;
using models::config::ProtocolInstance;
using namespace excel;

// The reason follows the row number without a separator, so every reason text must begin with the
// word for "row".
std::string rowMessage(std::string_view sheet, size_t rowNumber, std::string_view reason) {
    std::string msg = "Excel配置文件中 ";
    msg += sheet;
    msg += " Sheet页的第";
    msg += std::to_string(rowNumber);
    msg += reason;
    return msg;
}

// word: the protocol word of an instance sheet, empty for the others.
template <class E>
void readSheet(const Sheet<E>& sheet, std::string_view word, const ConfigWorkbookReader::SheetStream& source,
               ConfigLookups& maps, std::vector<E>& out, SheetReport& report, std::size_t& kept) {
    // A sheet that turns out unreadable part way gives nothing: its records, lookups and
    // messages are dropped, and only a readable sheet's messages are logged.
    const std::size_t outBefore = out.size();
    // A full copy, because rows change the lookups one by one while the sheet is still being read.
    const ConfigLookups mapsBefore = maps;
    const std::size_t keptBefore = kept;
    // A rejected row, held back until the whole sheet has been read. A quiet one goes into the
    // report but not into the log.
    struct Kept {
        std::string message;
        std::string error;
        bool quiet;
    };
    std::vector<Kept> keptRows;
    auto reject = [&](std::uint64_t number, const Reject& r) {
        // kept runs on over all sheets, so the limit holds for the workbook: once one sheet has
        // used it up, later sheets only count their omitted rows.
        if (kept >= kMaxRowMessages) {
            ++report.omitted;
            return;
        }
        ++kept;
        keptRows.push_back({rowMessage(sheet.name, number, r.reason), r.error, r.quiet});
    };
    const Reject shortRow{std::string(sheet.shortReason), {}, false};
    // The lowest row number not yet dealt with. If it is 5 and row 8 arrives, rows 5, 6 and 7 are
    // rejected as short and it becomes 9. Empty rows after the last filled one are not reported.
    std::uint64_t next = 2;  // row 1 is the header
    auto visit = [&](std::uint64_t number, platform::xlsx::Row&& row) {
        // Rows without a filled cell between the filled ones are short rows.
        for (; next < number; ++next) reject(next, shortRow);
        // Drops the header, which arrives as row 1 while next is 2.
        if (number < next) return;
        next = number + 1;
        E rec{};
        // Sets fields that no cell supplies, before the columns are read; devices get their State
        // this way.
        sheet.fix(rec, word);
        Ctx<E> ctx{row, rec, maps};
        std::optional<Reject> rejected;
        if (row.size() < sheet.minCells) {
            rejected = shortRow;
        } else {
            rejected = walk(sheet.columns, ctx);
        }
        if (!rejected) {
            // Must come before the move, which empties rec. Only accepted rows get here, so a
            // rejected model cannot be found by its points.
            sheet.accept(rec, word, maps);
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
        // Gives back the share of the message limit that the dropped sheet had used.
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

// ---- device models -----------------------------------------------------------

const Column<DeviceModel> kModelColumns[] = {
    {A, Rule::Required, &DeviceModel::Name, "行配置错误，名称不能为空!"},
    {B, Rule::Required, &DeviceModel::Code, "行配置错误，编码不能为空!"},
    {C, Rule::Required, &DeviceModel::Protocol, "行配置错误，协议不能为空!"},
};
// Accepting a model records its protocol word under its code, for points that name no device. When
// a code occurs twice, the later row's word replaces the earlier one.
const Sheet<DeviceModel> kModelSheet = {
    kConfigSheets[4], 3, "行配置错误，未配置协议!", kModelColumns, [](DeviceModel&, std::string_view) {},
    [](const DeviceModel& m, std::string_view, ConfigLookups& maps) { maps.models[m.Code] = m.Protocol; }};

// ---- devices -----------------------------------------------------------------

bool usesModel(const Ctx<Device>& c) { return !c.cell(B).empty() && !c.cell(C).empty(); }
// The device map entry is made as soon as the instance is known, so a device
// rejected by a later column still owns its points.
std::optional<std::string> findInstance(Ctx<Device>& c) {
    auto it = c.maps.instances.find(c.rec.PiCode);
    if (it == c.maps.instances.end()) return "行配置错误，未找到协议实例编码对应的协议实例!";
    // May be null for a word outside the protocol table; the device then counts as needing no
    // address.
    c.protocol = models::config::FindProtocolWord(it->second);
    c.maps.devices[c.rec.Code] = it->second;
    return std::nullopt;
}
bool needsAddress(const Ctx<Device>& c) { return c.protocol != nullptr && c.protocol->DeviceNeedsAddress; }
// The exact opposite of needsAddress, so that one of the two entries for column F applies to each
// row: required text or optional text.
bool noAddress(const Ctx<Device>& c) { return !needsAddress(c); }

// The order matters. findInstance stands after A and E, whose values it uses, and before F, whose
// rule depends on the protocol it finds.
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
// The five cells are A to E, the part every device needs. State has no column: imported devices
// start with 1, the state that enabling a device stores.
const Sheet<Device> kDeviceSheet = {kConfigSheets[5], 5, "行配置错误!", kDeviceColumns,
                                    [](Device& d, std::string_view) { d.State = 1; },
                                    [](const Device&, std::string_view, ConfigLookups&) {}};

// ---- points ------------------------------------------------------------------

// The owner decides the protocol word: the device of C, else the model of D.
std::optional<std::string> findOwner(Ctx<Point>& c) {
    // With both codes given the device decides, and the model code is not looked up.
    if (!c.rec.DeviceCode.empty()) {
        auto it = c.maps.devices.find(c.rec.DeviceCode);
        if (it == c.maps.devices.end())
            return "行配置错误，未获取到点位的设备编码（" + c.rec.DeviceCode + "）对应的设备信息!";
        c.protocol = models::config::FindProtocolWord(it->second);
    } else {
        if (c.rec.ModelCode.empty()) return "行配置错误，设备编码和模型编码不能同时为空!";
        auto it = c.maps.models.find(c.rec.ModelCode);
        if (it == c.maps.models.end())
            return "行配置错误，未获取到点位的模型编码（" + c.rec.ModelCode + "）对应的设备信息!";
        c.protocol = models::config::FindProtocolWord(it->second);
    }
    return std::nullopt;
}
// The point columns of the owner's word; none count for a word outside the protocol table.
const models::config::PointColumns& rules(const Ctx<Point>& c) {
    // Static because a reference to it is returned and must outlive the call.
    static constexpr models::config::PointColumns kNone{};
    return c.protocol != nullptr ? c.protocol->Points : kNone;
}
// A second length check, on top of the sheet's three cells. It needs the owner's protocol and so
// has to follow findOwner.
std::optional<std::string> pointCells(Ctx<Point>& c) {
    const auto& p = rules(c);
    if (c.row.size() < p.MinCells) return std::string(p.ShortReason);
    return std::nullopt;
}
bool registers(const Ctx<Point>& c) { return rules(c).Registers; }
bool notRegisters(const Ctx<Point>& c) { return !registers(c); }
bool addressed(const Ctx<Point>& c) { return rules(c).Addressed; }
bool bitField(const Ctx<Point>& c) { return registers(c) && !c.cell(I).empty(); }
bool valueChange(const Ctx<Point>& c) { return c.rec.UseValueChange; }
bool needsVersion(const Ctx<Point>& c) { return rules(c).RequiresVersion; }
bool plainVersion(const Ctx<Point>& c) { return !needsVersion(c); }
// Looks at the type as read from H, so it has to stand before settleDataType, which can itself
// turn the type into 1.
std::optional<std::string> dataFlagAtZero(Ctx<Point>& c) {
    if (rules(c).DataFlagAtZero && c.rec.DataType == 1 && c.rec.Start != 0)
        return "行配置错误，PowerBus协议的点位使用数据解析类型1（对应DATAFLAG）时，PowerBus寄存器位置必须为0!";
    return std::nullopt;
}
std::optional<std::string> settleDataType(Ctx<Point>& c) {
    if (rules(c).BitFieldSetsType && !c.cell(I).empty() && c.rec.BinaryLength > 0) c.rec.DataType = 1;
    if (c.rec.DataType == 0) c.rec.DataType = 3;
    return std::nullopt;
}
// The object type of an empty cell: the word's, empty for the words that name none.
std::optional<std::string> defaultObjectType(Ctx<Point>& c) {
    if (c.rec.ObjectType.empty()) c.rec.ObjectType = rules(c).ObjectType;
    return std::nullopt;
}

// C and D come before findOwner, and the columns from E on lean on the protocol it finds. Likewise
// P must come before S, whose condition reads the flag P sets.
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
    {V, Rule::Text, &Point::ObjectType},
    {-1, Rule::Check, {}, {}, 0, {}, nullptr, 0, defaultObjectType},
    {W, Rule::Required, &Point::Ver, "行 PowerBus版本号 不能为空!", 0, {}, needsVersion},
    {W, Rule::Text, &Point::Ver, {}, 0, {}, plainVersion},
    {X, Rule::Text, &Point::CommdInfo},
};
const Sheet<Point> kPointSheet = {kConfigSheets[6], 3, "行配置错误!", kPointColumns, [](Point&, std::string_view) {},
                                  [](const Point&, std::string_view, ConfigLookups&) {}};

// ---- thresholds --------------------------------------------------------------

using AT = AlarmThreshold;
std::optional<std::string> thresholdType(Ctx<AT>& c) {
    const std::string& t = c.rec.Type;
    if (t.empty()) return "行配置错误，告警类型不能为空!";
    if (t != "0" && t != "1" && t != "2" && t != "3") return "行配置错误，告警类型只能为0、1、2、3中的一个!";
    // Type 1 needs the limit columns up to O, 15 cells; the others end at I, 9 cells. A row of 10
    // cells thus passes as type 0 and fails as type 1.
    if (c.row.size() < (t == "1" ? 15u : 9u)) return "行配置错误，告警类型为" + t + "的阈值所需的参数不全!";
    return std::nullopt;
}
// One of the two codes is enough. Unlike for points, the code is not looked up, so a threshold can
// name a device or model that the workbook does not hold.
std::optional<std::string> thresholdOwner(Ctx<AT>& c) {
    if (c.rec.DeviceCode.empty() && c.rec.ModelCode.empty()) return "行配置错误，设备编码和模型编码不能同时为空!";
    return std::nullopt;
}
bool limits(const Ctx<AT>& c) { return c.rec.Type == "1"; }
bool status(const Ctx<AT>& c) { return c.rec.Type != "1"; }
bool statusValueRequired(const Ctx<AT>& c) { return c.rec.Type == "0" || c.rec.Type == "2"; }
bool statusValueOptional(const Ctx<AT>& c) { return c.rec.Type == "3"; }

// thresholdType follows A directly because the conditions further down compare the type, which
// must be one of the four words by then.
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
// Seven cells are only the first hurdle; thresholdType raises the minimum to 9 or 15.
const Sheet<AT> kThresholdSheet = {kConfigSheets[7], 7, "行配置错误!", kThresholdColumns,
                                   [](AT&, std::string_view) {}, [](const AT&, std::string_view, ConfigLookups&) {}};

}  // namespace

std::string OmittedRowsMessage(std::string_view sheet, std::uint64_t omitted) {
    return "Excel配置文件中 " + std::string(sheet) + " Sheet页另有" + std::to_string(omitted) + "行的错误信息未列出";
}

ConfigWorkbookReader::ConfigWorkbookReader(SheetRows rows)
    : rows_([rows = std::move(rows)](std::string_view sheet, const platform::xlsx::RowVisitor& visit) -> Result<void> {
          auto got = rows(sheet);
          if (!got) return Fail(got.error());
          // Adapts a source that returns a whole sheet at once to the streaming form. Rows are
          // numbered from 1, so element 0 is the header.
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
    // An index past the list is reported as a failure in the result, with the sheet name left
    // empty.
    if (index >= kConfigSheets.size()) {
        report.failure = Error{ErrorKind::Invalid, "no configuration sheet " + std::to_string(index)};
        return report;
    }
    report.sheet = kConfigSheets[index];
    // Instance sheets are recognised by name and bring their own protocol word. They all add to
    // one list of instances.
    if (const auto* instances = FindInstanceSheet(report.sheet)) {
        readSheet(instances->sheet, instances->word, rows_, lookups_, records_.instances, report, kept_);
        return report;
    }
    switch (index) {
        case 4: readSheet(kModelSheet, {}, rows_, lookups_, records_.models, report, kept_); break;
        case 5: readSheet(kDeviceSheet, {}, rows_, lookups_, records_.devices, report, kept_); break;
        case 6: readSheet(kPointSheet, {}, rows_, lookups_, records_.points, report, kept_); break;
        case 7: readSheet(kThresholdSheet, {}, rows_, lookups_, records_.thresholds, report, kept_); break;
    }
    return report;
}

ConfigWorkbook ReadConfigWorkbook(platform::xlsx::Workbook& workbook) {
    ConfigWorkbookReader reader(workbook);
    ConfigWorkbook out;
    // A sheet that fails does not stop the loop; its report carries the error. Rows of later
    // sheets that look up its codes are then rejected one by one.
    for (std::size_t i = 0; i < kConfigSheets.size(); ++i) out.sheets.push_back(reader.ReadSheet(i));
    // Taken after the last sheet, since each ReadSheet call adds to the same records.
    out.records = reader.TakeRecords();
    return out;
}

}  // namespace ranvex::api
