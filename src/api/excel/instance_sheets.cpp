/*
 * Constant tables that say how rows of the four instance sheets become ProtocolInstance records.
 * FindInstanceSheet picks an entry by sheet name; the entry holds the minimum cell count, the
 * column rules and the two hooks for accepted rows. The walk template applies rules from top to
 * bottom and stops at the first rejection, so a condition can rely only on fields filled by
 * earlier entries. ModType, the SNMP version and the security level must therefore stay above the
 * columns that depend on them.
 */
#include "api/excel/sheet_columns.h"

namespace ranvex::api::excel {

namespace {

using PI = models::config::ProtocolInstance;
using PICol = Column<PI>;

void fixInstance(PI& pi, std::string_view word) {
    pi.Protocol = word;
    pi.State = 1;
}
// The four sheets share this map, so a code that occurs again, even on another sheet, replaces the
// earlier word.
void acceptInstance(const PI& pi, std::string_view word, ConfigLookups& maps) { maps.instances[pi.Code] = word; }

// Exact, case-sensitive match: "TCP" counts as not tcp and takes the serial rules.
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

constexpr auto kIec104 = models::config::kIec104Columns;

// From K on, a rule runs only if the row reaches its column. A row of 10 cells ends at J and
// leaves these fields as the record had them; a row of 12 cells with K empty gets 3 there, while M
// to P are still skipped.
const PICol kIec104Columns[] = {
    {A, Rule::Required, &PI::Name, "行配置错误，名称不能为空!"},
    {B, Rule::Required, &PI::Code, "行配置错误，编码不能为空!"},
    {C, Rule::Required, &PI::Ip, "行配置错误，IP不能为空!"},
    {D, Rule::Required, &PI::Port, "行配置错误，端口不能为空!"},
    {E, Rule::Int, kIec104.ConnectTimeout, "行超时时间配置错误!"},
    {F, Rule::Int, kIec104.InterrogationPeriod, "行总召唤命令发送周期（秒）配置错误!"},
    {G, Rule::IntOr, kIec104.ReconnectInterval, "行断开连接口自动重连的时间间隔配置错误!", 30000},
    {H, Rule::Text, &PI::Description},
    {I, Rule::IntOr, kIec104.CauseSize, "行传输原因长度配置错误!", 2},
    {J, Rule::IntOr, kIec104.CommonAddrSize, "行公共地址长度配置错误!", 1},
    {K, Rule::IntOr, kIec104.InfoObjAddrSize, "行信息体地址长度配置错误!", 3, {}, nullptr, 10},
    {L, Rule::IntOr, &PI::SendUnAckLimitK, "行给定时间未确认的帧最大值k配置错误!", 12, {}, nullptr, 11},
    {M, Rule::IntOr, &PI::SendUnAckTimeout1, "行发送后未得到认可的超时时间t1配置错误!", 15, {}, nullptr, 12},
    {N, Rule::IntOr, &PI::RecvUnAckTimeout2, "行收到的I帧必须确认的超时时间t2配置错误!", 10, {}, nullptr, 13},
    {O, Rule::IntOr, &PI::IdleTimeout3, "行发送测试U帧的超时时间t3配置错误!", 30, {}, nullptr, 14},
    {P, Rule::IntOr, &PI::RecvUnAckLimitW, "行I帧到达此数目时必须给予认可w配置错误!", 8, {}, nullptr, 15},
};

constexpr auto kSnmp = models::config::kSnmpColumns;
std::int64_t snmpVersion(const Ctx<PI>& c) { return c.rec.*kSnmp.Version; }
std::int64_t snmpLevel(const Ctx<PI>& c) { return c.rec.*kSnmp.SecurityLevel; }
// Every version below 3 lands here, 0 and negative numbers included.
bool snmpV12(const Ctx<PI>& c) { return snmpVersion(c) < 3; }
bool snmpV3(const Ctx<PI>& c) { return snmpVersion(c) >= 3; }
// Level 3 needs authentication as well as privacy, so its rows pass through both groups of checks.
bool snmpAuth(const Ctx<PI>& c) { return snmpV3(c) && (snmpLevel(c) == 2 || snmpLevel(c) == 3); }
bool snmpPriv(const Ctx<PI>& c) { return snmpV3(c) && snmpLevel(c) == 3; }
// Version 3 rows must reach M, the security level; others must reach K. A row of 12 cells passes
// as version 2 but not as version 3.
std::optional<std::string> snmpVersionCells(Ctx<PI>& c) {
    if (c.row.size() < (snmpV3(c) ? 13u : 11u)) return "行配置错误!";
    return std::nullopt;
}
// Catches rows that end before O with a logged reason; the Required rules for N and O that follow
// reject quietly.
std::optional<std::string> snmpAuthCells(Ctx<PI>& c) {
    if (c.row.size() < 15) return "行配置错误, v3 认证协议和v3 认证密钥不能为空!";
    return std::nullopt;
}
std::optional<std::string> snmpPrivCells(Ctx<PI>& c) {
    if (c.row.size() < 17) return "行配置错误，v3 加密方法和v3隐私密码不能为空!";
    return std::nullopt;
}

// ReadCommunity comes from J or L and AuthPassword from K or O, depending on the version; the
// conditions keep one from overwriting the other. An empty M gives level 0, which skips N to Q.
// Check entries use column -1, which reads as an empty cell.
const PICol kSnmpColumns[] = {
    {A, Rule::Required, &PI::Name, "行配置错误，名称不能为空!"},
    {B, Rule::Required, &PI::Code, "行配置错误，编码不能为空!"},
    {C, Rule::Required, &PI::Ip, "行配置错误，IP不能为空!"},
    {D, Rule::Required, &PI::Port, "行配置错误，端口不能为空!"},
    {E, Rule::Int, &PI::Period, "行数据采集周期配置错误!"},
    {F, Rule::Int, &PI::Timeout, "行超时时间配置错误!"},
    {G, Rule::IntOr, &PI::Retries, "行重试次数配置错误!", 0},
    {H, Rule::Int, kSnmp.Version, "行Snmp协议版本配置错误!"},
    {I, Rule::Text, &PI::Transport},
    {-1, Rule::Check, {}, {}, 0, {}, nullptr, 0, snmpVersionCells},
    {J, Rule::Text, kSnmp.ReadCommunity, {}, 0, {}, snmpV12},
    {K, Rule::Text, kSnmp.AuthPassword, {}, 0, {}, snmpV12},
    {L, Rule::Text, kSnmp.ReadCommunity, {}, 0, {}, snmpV3},
    {M, Rule::IntOr, kSnmp.SecurityLevel, "行v3 安全级别配置错误!", 0, {}, snmpV3},
    {-1, Rule::Check, {}, {}, 0, {}, snmpAuth, 0, snmpAuthCells},
    {N, Rule::Required, &PI::AuthProtocol, "行未配置v3 认证协议!", 0, {}, snmpAuth, 0, nullptr, true},
    {O, Rule::Required, kSnmp.AuthPassword, "行未配置v3 认证密码!", 0, {}, snmpAuth, 0, nullptr, true},
    {-1, Rule::Check, {}, {}, 0, {}, snmpPriv, 0, snmpPrivCells},
    {P, Rule::Required, kSnmp.PrivacyProtocol, "行未配置v3 加密方法!", 0, {}, snmpPriv, 0, nullptr, true},
    {Q, Rule::Required, &PI::PrivPassword, "行未配置v3 隐私密码!", 0, {}, snmpPriv, 0, nullptr, true},
    {R, Rule::Text, kSnmp.ContextName, {}, 0, {}, snmpV3},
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

// The SNMP minimum of 9 only reaches I; the version and level checks ask for more cells later.
const InstanceSheet kInstanceSheets[] = {
    {models::config::kModbus,
     {models::config::InstanceSheetOf(models::config::kModbus), 10, "行配置错误，未配置数据采集周期（J列）!",
      kModbusColumns, fixInstance, acceptInstance}},
    // The short-row reason names column J on this sheet too.
    {models::config::kIec104,
     {models::config::InstanceSheetOf(models::config::kIec104), 10, "行配置错误，未配置数据采集周期（J列）!",
      kIec104Columns, fixInstance, acceptInstance}},
    {models::config::kSnmp,
     {models::config::InstanceSheetOf(models::config::kSnmp), 9, "行配置错误!", kSnmpColumns, fixInstance,
      acceptInstance}},
    {models::config::kDianzong,
     {models::config::InstanceSheetOf(models::config::kDianzong), 8, "行配置错误，未配置数据采集周期（H列）!",
      kPowerBusColumns, fixInstance, acceptInstance}},
};

}  // namespace

// The pointer refers to a static table and stays valid while the program runs.
const InstanceSheet* FindInstanceSheet(std::string_view name) {
    for (const auto& s : kInstanceSheets)
        if (s.sheet.name == name) return &s;
    return nullptr;
}

}  // namespace ranvex::api::excel
