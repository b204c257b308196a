/*
 * Checks how a configuration workbook is turned into records, rejection messages and lookup maps.
 * A table of one-row cases is laid out below some context rows on eight sheets, saved by two
 * different writers and read back from both files against the same expectations. Devices look up
 * instances, and points look up devices and models, so context rows and sheet order matter. Two
 * further tests read sheet by sheet: one with a missing sheet and a repeated code, the other from
 * rows held in memory with a capturing log core. The application's log core is shared, so the
 * tests swap it and put it back.
 */
#include "api/excel/config_excel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>

#include "core/logger.h"
#include "fixtures/xlsx/test_workbook.h"

namespace ranvex::api {
namespace {

namespace tx = ranvex::testing::xlsx;
using models::config::AlarmThreshold;
using models::config::Device;
using models::config::Point;
using models::config::ProtocolInstance;
using tx::Bool;
using tx::Cell;
using tx::Num;

using CellRow = std::vector<Cell>;

// Builds the full text of a rejection. The reasons start with "行" because the row number is put
// directly in front of them: message(4, 2, "行配置错误，未配置协议!") ends in "第2行配置错误，未配置协议!". Rows are
// counted from 1 with the header as row 1.
std::string message(size_t sheet, size_t row, const std::string& reason) {
    return "Excel配置文件中 " + std::string(kConfigSheets[sheet]) + " Sheet页的第" + std::to_string(row) + reason;
}

// Returns the first record whose member `key` equals `value`, as a reference into the list, so the
// list has to outlive the result. A missing record throws, since there is nothing to refer to; the
// case table test catches that and reports it as a failure of the one case.
template <class T, class Key>
const T& find(const std::vector<T>& list, Key key, const std::string& value) {
    auto it = std::find_if(list.begin(), list.end(), [&](const T& t) { return t.*key == value; });
    if (it == list.end()) throw std::runtime_error("no record " + value);
    return *it;
}
const ProtocolInstance& inst(const ConfigRecords& r, const std::string& code) {
    return find(r.instances, &ProtocolInstance::Code, code);
}
const Device& dev(const ConfigRecords& r, const std::string& code) { return find(r.devices, &Device::Code, code); }
const Point& point(const ConfigRecords& r, const std::string& code) { return find(r.points, &Point::Code, code); }
// Thresholds have no code of their own here and are found by point code, which is why the accepted
// threshold cases use a different point code each.
const AlarmThreshold& threshold(const ConfigRecords& r, const std::string& pointCode) {
    return find(r.thresholds, &AlarmThreshold::PointCode, pointCode);
}

// Rows every sheet starts with, so that the cases below find instances,
// models and devices of each protocol.
const std::vector<CellRow> kContext[8] = {
    {{"ctx", "mb1", "rtu", "", "COM1", "", "", "", "", Num(1000)}},
    {{"ctx", "iec1", "10.0.0.1", "2404", Num(30), Num(60), "", "", "", Num(2)}},
    {{"ctx", "snmp1", "10.0.0.2", "161", Num(1000), Num(500), "", Num(2), "udp", "public", "private"}},
    {{"ctx", "pb1", "COM2", "", "", "", "", Num(1000)}},
    {{"m", "mm", "modbus"}, {"m", "sm", "snmp"}, {"m", "pm", "dianzong"}, {"m", "om", "Other"}},
    {{"mb1", "", "", "dev", "dmb", "1"}, {"iec1", "", "", "dev", "diec", "1"}, {"snmp1", "", "", "dev", "dsnmp"},
     {"pb1", "", "", "dev", "dpb", "1"}},
    {},
    {},
};

// One row to append to a sheet and what reading it has to give. `sheet` is an index into
// kConfigSheets: 0 to 3 are the instance sheets, 4 the models, 5 the devices, 6 the points and 7
// the thresholds.
struct Case {
    const char* name;
    size_t sheet;
    CellRow row;
    std::string reject;  // the reason; empty when the row is accepted
    // Runs against the records of the whole workbook, not just those of this row, so it has to
    // look its own record up by code. Rejected rows leave it null.
    std::function<void(const ConfigRecords&)> check = nullptr;
};

// A row of `n` cells whose last cell is `last`.
CellRow ending(CellRow row, size_t n, Cell last) {
    // The gap is filled with default cells: six cells with n = 16 get nine blanks, and `last`
    // lands in column P. The row must hold fewer than n cells, or its tail is cut off.
    row.resize(n - 1);
    row.push_back(std::move(last));
    return row;
}
// An SNMP point of device dsnmp; `fromT` holds the cells from column T on.
CellRow snmpPoint(const char* code, CellRow fromT) {
    CellRow row = {"p", code, "dsnmp"};
    // Nineteen cells are columns A to S, so the first cell of `fromT` lands in T, the second in U
    // and the third in V. {"", "", "GETNEXT"} thus sets V alone.
    row.resize(19);
    for (auto& c : fromT) row.push_back(std::move(c));
    return row;
}
// A PowerBus point of device dpb with the given cells.
struct PowerBusCells {
    // The members are named after the sheet columns they fill, so a case can name the cells it
    // sets and leave the others blank.
    Cell e, f, g, h, i, u, v, w, x;
};
// The row is built with 24 cells, A to X, with index 4 for E and index 20 for U. Blank cells at
// the end are not expected to count towards the length when the row is read: with V set but W and
// X blank, the row is treated as one of 22 cells.
CellRow powerBusPoint(const char* code, PowerBusCells c) {
    CellRow row(24);
    row[0] = "p";
    row[1] = code;
    row[2] = "dpb";
    row[4] = c.e, row[5] = c.f, row[6] = c.g, row[7] = c.h, row[8] = c.i;
    row[20] = c.u, row[21] = c.v, row[22] = c.w, row[23] = c.x;
    return row;
}

// Shared by the Modbus and IEC 104 sheets, which both need a row to reach column J. It is reported
// before the single cells are looked at, so an entirely blank row gets this reason and not the one
// for an empty name.
const std::string kShortJ = "行配置错误，未配置数据采集周期（J列）!";
// The accounting format of Chinese-locale spreadsheets: padding around every section.
const std::string kAccounting = "_ * #,##0_ ;_ * -#,##0_ ;_ * \"-\"_ ;_ @_ ";

// The order of the table is part of the test: rows are written in it, messages are expected in it,
// and some cases lean on earlier ones, such as pt-late on the device row d-badg. A new case needs
// a code that no other case on its sheet looks up.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        // ---- Modbus instances
        {"modbus tcp fixes serial settings", 0,
         {"n", "m-tcp", "tcp", "10.0.0.5", "502", Num(19200), Num(7), Num(2), "E", Num(1000), Num(3000), Num(3), "desc"},
         "",
         [](const ConfigRecords& r) {
             auto& p = inst(r, "m-tcp");
             EXPECT_EQ(p.Protocol, "modbus");
             EXPECT_EQ(p.State, 1);
             EXPECT_EQ(p.ModType, "tcp");
             EXPECT_EQ(p.Ip, "10.0.0.5");
             EXPECT_EQ(p.Port, "502");
             // The row gives 19200, 7, 2 and "E", but the link type "tcp" replaces them with 9600,
             // 8, 1 and "N".
             EXPECT_EQ(p.BaudRate, 9600);
             EXPECT_EQ(p.DataBits, 8);
             EXPECT_EQ(p.StopBits, 1);
             EXPECT_EQ(p.Parity, "N");
             EXPECT_EQ(p.Period, 1000);
             EXPECT_EQ(p.Timeout, 3000);
             EXPECT_EQ(p.Retries, 3);
             EXPECT_EQ(p.Description, "desc");
         }},
        {"modbus TCP in capitals reads serial settings, IP optional", 0,
         {"n", "m-TCP", "TCP", "", "502", Num(19200), Num(7), Num(2), "E", Num(1000)}, "",
         [](const ConfigRecords& r) {
             auto& p = inst(r, "m-TCP");
             // The link type is compared exactly. "TCP" is not "tcp", so the row may leave the IP
             // empty and its serial cells are taken as given.
             EXPECT_EQ(p.Ip, "");
             EXPECT_EQ(p.BaudRate, 19200);
             EXPECT_EQ(p.DataBits, 7);
             EXPECT_EQ(p.StopBits, 2);
             EXPECT_EQ(p.Parity, "E");
         }},
        {"modbus rtu defaults", 0, {"n", "m-rtu", "rtu", "", "COM3", "", "", "", "", Num(500)}, "",
         [](const ConfigRecords& r) {
             auto& p = inst(r, "m-rtu");
             EXPECT_EQ(p.BaudRate, 9600);
             EXPECT_EQ(p.DataBits, 8);
             EXPECT_EQ(p.StopBits, 1);
             EXPECT_EQ(p.Parity, "N");
             EXPECT_EQ(p.Timeout, 0);
             EXPECT_EQ(p.Retries, 0);
             EXPECT_EQ(p.Period, 500);
         }},
        {"modbus tcp without IP", 0, {"n", "m-noip", "tcp", "", "502", "", "", "", "", Num(1000)},
         "行配置错误，IP不能为空!"},
        {"modbus row ending at I", 0, {"n", "m-short", "rtu", "", "COM1", "", "", "", "N"}, kShortJ},
        {"modbus blank row between rows", 0, {}, kShortJ},
        {"modbus empty name", 0, {"", "m-x", "rtu", "", "COM1", "", "", "", "", Num(1)}, "行配置错误，名称不能为空!"},
        {"modbus empty code", 0, {"n", "", "rtu", "", "COM1", "", "", "", "", Num(1)}, "行配置错误，编码不能为空!"},
        {"modbus empty link type", 0, {"n", "m-y", "", "", "COM1", "", "", "", "", Num(1)},
         "行配置错误，协议类型不能为空!"},
        {"modbus empty port", 0, {"n", "m-z", "rtu", "", "", "", "", "", "", Num(1)}, "行配置错误，端口不能为空!"},
        {"modbus fractional period", 0, {"n", "m-p", "rtu", "", "COM1", "", "", "", "", Num(1.5)},
         "行数据采集周期配置错误!"},
        {"modbus period empty", 0, {"n", "m-pe", "rtu", "", "COM1", "", "", "", "", "", "5"},
         "行数据采集周期配置错误!"},
        {"modbus baud rate text", 0, {"n", "m-b", "rtu", "", "COM1", "fast", "", "", "", Num(1)}, "行波特率配置错误!"},
        {"modbus data bits", 0, {"n", "m-d", "rtu", "", "COM1", "", "8.0", "", "", Num(1)}, "行数据位配置错误!"},
        {"modbus stop bits", 0, {"n", "m-s", "rtu", "", "COM1", "", "", "one", "", Num(1)}, "行停止位配置错误!"},
        {"integer with a blank", 0, {"n", "m-t1", "rtu", "", "COM1", "", "", "", "", Num(1), " 5"},
         "行超时时间配置错误!"},
        {"integer with thousands separator", 0, {"n", "m-t2", "rtu", "", "COM1", "", "", "", "", Num(1), "1,000"},
         "行超时时间配置错误!"},
        {"integer beyond 64 bits", 0,
         {"n", "m-t3", "rtu", "", "COM1", "", "", "", "", Num(1), "99999999999999999999"}, "行超时时间配置错误!"},
        {"integer double sign", 0, {"n", "m-t4", "rtu", "", "COM1", "", "", "", "", Num(1), "+-5"},
         "行超时时间配置错误!"},
        {"integers with signs", 0, {"n", "m-sign", "rtu", "", "COM1", "", "", "", "", Num(1), "+5", "-3"}, "",
         [](const ConfigRecords& r) {
             // One leading sign is accepted and negative numbers are not refused: "+5" reads as 5
             // and "-3" as -3. The cases above show what is refused: blanks, separators, two signs
             // and numbers beyond 64 bits.
             EXPECT_EQ(inst(r, "m-sign").Timeout, 5);
             EXPECT_EQ(inst(r, "m-sign").Retries, -3);
         }},
        {"modbus retries", 0, {"n", "m-r", "rtu", "", "COM1", "", "", "", "", Num(1), "", "x"}, "行重试次数配置错误!"},

        // ---- IEC 104 instances
        {"iec104 row of exactly 10 cells", 1,
         {"n", "i-10", "1.2.3.4", "2404", Num(30), Num(60), "", "d", Num(4), Num(2)}, "",
         [](const ConfigRecords& r) {
             // This row ends at J, the shortest length allowed. Cells beyond the end of a row are
             // treated differently from blank cells inside it, as the next two cases show.
             auto& p = inst(r, "i-10");
             EXPECT_EQ(p.Protocol, "iec104");
             EXPECT_EQ(p.State, 1);
             EXPECT_EQ(p.Ip, "1.2.3.4");
             EXPECT_EQ(p.Port, "2404");
             EXPECT_EQ(p.Timeout, 30);
             EXPECT_EQ(p.Period, 60);
             // The blank cell G takes the default 30000. Retries holds the reconnect interval for
             // this protocol, as the reason for a bad G in a case below tells.
             EXPECT_EQ(p.Retries, 30000);
             EXPECT_EQ(p.Description, "d");
             EXPECT_EQ(p.BaudRate, 4);
             EXPECT_EQ(p.DataBits, 2);
             // Column K lies beyond the end of the row, so the field stays 0 instead of taking the
             // default 3 that a blank K would give. The same holds for L to P.
             EXPECT_EQ(p.StopBits, 0);
             EXPECT_EQ(p.SendUnAckLimitK, 0);
             EXPECT_EQ(p.SendUnAckTimeout1, 0);
             EXPECT_EQ(p.RecvUnAckTimeout2, 0);
             EXPECT_EQ(p.IdleTimeout3, 0);
             EXPECT_EQ(p.RecvUnAckLimitW, 0);
         }},
        {"iec104 empty cells up to P", 1, ending({"n", "i-16", "1.2.3.4", "2404", Num(30), Num(60)}, 16, Num(8)), "",
         [](const ConfigRecords& r) {
             auto& p = inst(r, "i-16");
             EXPECT_EQ(p.Retries, 30000);
             EXPECT_EQ(p.BaudRate, 2);
             EXPECT_EQ(p.DataBits, 1);
             EXPECT_EQ(p.StopBits, 3);
             EXPECT_EQ(p.SendUnAckLimitK, 12);
             EXPECT_EQ(p.SendUnAckTimeout1, 15);
             EXPECT_EQ(p.RecvUnAckTimeout2, 10);
             EXPECT_EQ(p.IdleTimeout3, 30);
             EXPECT_EQ(p.RecvUnAckLimitW, 8);
         }},
        {"iec104 row ending at M", 1,
         {"n", "i-13", "1.2.3.4", "2404", Num(30), Num(60), "", "", "", "", "", "", Num(20)}, "",
         [](const ConfigRecords& r) {
             auto& p = inst(r, "i-13");
             EXPECT_EQ(p.BaudRate, 2);
             EXPECT_EQ(p.DataBits, 1);
             EXPECT_EQ(p.StopBits, 3);
             EXPECT_EQ(p.SendUnAckLimitK, 12);
             EXPECT_EQ(p.SendUnAckTimeout1, 20);
             EXPECT_EQ(p.RecvUnAckTimeout2, 0);
             EXPECT_EQ(p.IdleTimeout3, 0);
             EXPECT_EQ(p.RecvUnAckLimitW, 0);
         }},
        {"iec104 empty t0", 1, {"n", "i-e", "1.2.3.4", "2404", "", Num(60), "", "", "", Num(1)}, "行超时时间配置错误!"},
        {"iec104 empty interrogation period", 1, {"n", "i-f", "1.2.3.4", "2404", Num(30), "", "", "", "", Num(1)},
         "行总召唤命令发送周期（秒）配置错误!"},
        {"iec104 bad reconnect interval", 1, {"n", "i-g", "1.2.3.4", "2404", Num(30), Num(1), "x", "", "", Num(1)},
         "行断开连接口自动重连的时间间隔配置错误!"},
        {"iec104 short row names column J", 1, {"n", "i-9", "1.2.3.4", "2404", Num(30), Num(60), "", "", Num(2)},
         kShortJ},
        {"iec104 bad K", 1, {"n", "i-k", "1.2.3.4", "2404", Num(30), Num(60), "", "", "", "", "x"},
         "行信息体地址长度配置错误!"},
        {"iec104 bad w", 1, ending({"n", "i-w", "1.2.3.4", "2404", Num(30), Num(60)}, 16, "w"), "行I帧到达此数目时必须给予认可w配置错误!"},
        {"iec104 empty IP", 1, {"n", "i-ip", "", "2404", Num(30), Num(60), "", "", "", Num(1)}, "行配置错误，IP不能为空!"},

        // ---- SNMP instances
        {"snmp v2", 2, {"n", "s-v2", "h", "161", Num(1000), Num(500), "", Num(2), "tcp", "pub", "wr", "ignored"}, "",
         [](const ConfigRecords& r) {
             auto& p = inst(r, "s-v2");
             EXPECT_EQ(p.Protocol, "snmp");
             EXPECT_EQ(p.Period, 1000);
             EXPECT_EQ(p.Timeout, 500);
             // A blank retry count is accepted and reads as 0, whereas a blank timeout is rejected
             // in a case below.
             EXPECT_EQ(p.Retries, 0);
             // The protocol version from column H is kept in BaudRate. For version 2, J goes to
             // ReadCommunity and K to AuthPassword; L and what follows belong to version 3 and are
             // not used.
             EXPECT_EQ(p.BaudRate, 2);
             EXPECT_EQ(p.Transport, "tcp");
             EXPECT_EQ(p.ReadCommunity, "pub");
             EXPECT_EQ(p.AuthPassword, "wr");
             EXPECT_EQ(p.DataBits, 0);
         }},
        {"snmp v2 ending at J", 2, {"n", "s-v2j", "h", "161", Num(1000), Num(500), "", Num(2), "udp", "pub"},
         "行配置错误!"},
        {"snmp v3 level 1", 2,
         {"n", "s-v3", "h", "161", Num(1000), Num(500), Num(1), Num(3), "udp", "jj", "kk", "user", Num(1)}, "",
         [](const ConfigRecords& r) {
             auto& p = inst(r, "s-v3");
             EXPECT_EQ(p.Retries, 1);
             // For version 3 the user name in L takes the place of the read community, so "jj"
             // from J is dropped. "kk" from K is dropped as well, and AuthPassword stays empty at
             // level 1.
             EXPECT_EQ(p.ReadCommunity, "user");
             EXPECT_EQ(p.AuthPassword, "");
             // The security level from column M is kept in DataBits; version 2 leaves that field
             // at 0.
             EXPECT_EQ(p.DataBits, 1);
         }},
        {"snmp v3 of 12 cells", 2, {"n", "s-v312", "h", "161", Num(1000), Num(500), "", Num(3), "udp", "", "", "user"},
         "行配置错误!"},
        {"snmp v3 level 2 of 14 cells", 2,
         {"n", "s-l2s", "h", "161", Num(1000), Num(500), "", Num(3), "udp", "", "", "user", Num(2), "SHA"},
         "行配置错误, v3 认证协议和v3 认证密钥不能为空!"},
        {"snmp v3 level 2 without auth protocol", 2,
         {"n", "s-l2n", "h", "161", Num(1000), Num(500), "", Num(3), "udp", "", "", "user", Num(2), "", "pw"},
         "行未配置v3 认证协议!"},
        {"snmp v3 level 2 without auth password", 2,
         {"n", "s-l2o", "h", "161", Num(1000), Num(500), "", Num(3), "udp", "", "", "user", Num(2), "SHA", "", "x"},
         "行未配置v3 认证密码!"},
        {"snmp v3 level 3", 2,
         {"n", "s-l3", "h", "161", Num(1000), Num(500), "", Num(3), "udp", "", "", "user", Num(3), "SHA", "pw", "AES",
          "pp", "ctx"},
         "",
         [](const ConfigRecords& r) {
             // Level 3 reads N to R into AuthProtocol, AuthPassword, ModType, PrivPassword and
             // Parity in that order. The last three names come from other uses of the record, so
             // check the column before changing one.
             auto& p = inst(r, "s-l3");
             EXPECT_EQ(p.AuthProtocol, "SHA");
             EXPECT_EQ(p.AuthPassword, "pw");
             EXPECT_EQ(p.ModType, "AES");
             EXPECT_EQ(p.PrivPassword, "pp");
             EXPECT_EQ(p.Parity, "ctx");
         }},
        {"snmp v3 level 3 of 16 cells", 2,
         {"n", "s-l3s", "h", "161", Num(1000), Num(500), "", Num(3), "udp", "", "", "user", Num(3), "SHA", "pw", "AES"},
         "行配置错误，v3 加密方法和v3隐私密码不能为空!"},
        {"snmp v3 level 3 without privacy protocol", 2,
         {"n", "s-l3p", "h", "161", Num(1000), Num(500), "", Num(3), "udp", "", "", "user", Num(3), "SHA", "pw", "",
          "pp"},
         "行未配置v3 加密方法!"},
        {"snmp v3 level 3 without privacy password", 2,
         {"n", "s-l3q", "h", "161", Num(1000), Num(500), "", Num(3), "udp", "", "", "user", Num(3), "SHA", "pw", "AES",
          "", "ctx"},
         "行未配置v3 隐私密码!"},
        {"snmp v3 level 1 ignores N to Q", 2,
         {"n", "s-l1", "h", "161", Num(1000), Num(500), "", Num(3), "udp", "", "", "user", Num(1), "SHA", "", "AES"},
         "",
         [](const ConfigRecords& r) {
             // N holds "SHA" and P holds "AES", yet level 1 takes neither. The blank O between
             // them is no reason to reject the row, though it would be at level 2.
             EXPECT_EQ(inst(r, "s-l1").AuthProtocol, "");
             EXPECT_EQ(inst(r, "s-l1").ModType, "");
         }},
        {"snmp version text", 2, {"n", "s-vt", "h", "161", Num(1000), Num(500), "", "v2", "udp", "pub", "wr"},
         "行Snmp协议版本配置错误!"},
        {"snmp security level text", 2,
         {"n", "s-lt", "h", "161", Num(1000), Num(500), "", Num(3), "udp", "", "", "user", "high"},
         "行v3 安全级别配置错误!"},
        {"snmp timeout empty", 2, {"n", "s-to", "h", "161", Num(1000), "", "", Num(2), "udp", "pub", "wr"},
         "行超时时间配置错误!"},
        {"snmp short row", 2, {"n", "s-8", "h", "161", Num(1000), Num(500), "", Num(2)}, "行配置错误!"},

        // ---- PowerBus instances
        {"powerbus defaults", 3, {"n", "p-1", "COM2", "", "", "", "", Num(1000)}, "",
         [](const ConfigRecords& r) {
             // A PowerBus instance has its port in C and its period in H. The blanks D to G take
             // the same serial defaults as a Modbus row, and the missing timeout stays 0.
             auto& p = inst(r, "p-1");
             EXPECT_EQ(p.Protocol, "dianzong");
             EXPECT_EQ(p.State, 1);
             EXPECT_EQ(p.Port, "COM2");
             EXPECT_EQ(p.BaudRate, 9600);
             EXPECT_EQ(p.DataBits, 8);
             EXPECT_EQ(p.StopBits, 1);
             EXPECT_EQ(p.Parity, "N");
             EXPECT_EQ(p.Timeout, 0);
         }},
        {"powerbus short row names column H", 3, {"n", "p-7", "COM2", "", "", "", "N"},
         "行配置错误，未配置数据采集周期（H列）!"},
        {"powerbus data bits", 3, {"n", "p-e", "COM2", "", "eight", "", "", Num(1000)}, "行数据位配置错误!"},
        {"powerbus empty port", 3, {"n", "p-c", "", "", "", "", "", Num(1000)}, "行配置错误，端口不能为空!"},

        // ---- device models
        {"model missing protocol", 4, {"m", "m-2"}, "行配置错误，未配置协议!"},
        {"model empty name", 4, {"", "m-3", "modbus"}, "行配置错误，名称不能为空!"},
        {"model accepted after two rejected rows", 4, {"模型", "m-ok", "modbus"}, "",
         [](const ConfigRecords& r) {
             // The first four codes are context rows. The two rejected rows just above leave no
             // record behind, and the accepted one after them still comes in sheet order.
             std::vector<std::string> codes;
             for (const auto& m : r.models) codes.push_back(m.Code);
             EXPECT_EQ(codes, (std::vector<std::string>{"mm", "sm", "pm", "om", "m-ok"}));
             EXPECT_EQ(r.models.back().Name, "模型");
             EXPECT_EQ(r.models.back().Protocol, "modbus");
         }},

        // ---- devices
        {"device with every column", 5,
         {"mb1", "mm", Num(1), "设备", "d-full", Num(5), Num(100), Num(3), Num(2), Num(1), "1", "紧急", "掉线了",
          Num(4), Bool(true), Num(3), Num(1000), Num(2)},
         "",
         [](const ConfigRecords& r) {
             auto& d = dev(r, "d-full");
             EXPECT_EQ(d.PiCode, "mb1");
             EXPECT_EQ(d.ModelCode, "mm");
             EXPECT_EQ(d.UseModelMethod, 1);
             EXPECT_EQ(d.Name, "设备");
             // The address is text, although the cell holds the number 5; an address such as
             // "DEV-007" in a case below needs this.
             EXPECT_EQ(d.SlaveId, "5");
             EXPECT_EQ(d.ReadInterval, 100);
             EXPECT_EQ(d.OfflineRetryPeriod, 3);
             EXPECT_EQ(d.OfflineDurationCycle, 2);
             EXPECT_EQ(d.OfflineAlarmDurationCycle, 1);
             // Column K counts as set with the text "1", while column O below needs a boolean
             // cell. The next case swaps the two spellings.
             EXPECT_TRUE(d.OfflineAlarmFlag);
             EXPECT_EQ(d.OfflineAlarmLevel, "紧急");
             EXPECT_EQ(d.OfflineAlarmContent, "掉线了");
             EXPECT_EQ(d.FastOfflineNum, 4);
             EXPECT_TRUE(d.PushToMq);
             EXPECT_EQ(d.PushType, 3);
             EXPECT_EQ(d.PushPeriod, 1000);
             EXPECT_EQ(d.ContinuePushPeriod, 2);
             EXPECT_EQ(d.State, 1);
         }},
        {"device flags take only their own spelling", 5,
         {"mb1", "", "", "dev", "d-flags", "1", "", "", "", "", Bool(true), "", "", "", "1"}, "",
         [](const ConfigRecords& r) {
             // K holds a boolean and O holds the text "1", the reverse of the case above. Neither
             // flag is set, and the row is accepted without a message.
             EXPECT_FALSE(dev(r, "d-flags").OfflineAlarmFlag);
             EXPECT_FALSE(dev(r, "d-flags").PushToMq);
         }},
        {"device cells as the workbook shows them", 5, {"mb1", "", "", "dev", Num(12, "0000"), Num(7, "\"DEV-\"000")}, "",
         [](const ConfigRecords& r) { EXPECT_EQ(dev(r, "0012").SlaveId, "DEV-007"); }},
        {"device cells padded and filled", 5,
         {"mb1", "", "", "dev", Num(1001, "0_ "), Num(1, "0_ "), Num(100, kAccounting), Num(3, "* 0")}, "",
         [](const ConfigRecords& r) {
             // In a number format "_" adds a blank as wide as the next character and "*" repeats a
             // fill character. Neither may reach the value: 1001 shown with "0_ " has to be found
             // as "1001" without a trailing blank, and the padded 100 and filled 3 have to parse
             // as integers.
             auto& d = dev(r, "1001");
             EXPECT_EQ(d.SlaveId, "1");
             EXPECT_EQ(d.ReadInterval, 100);
             EXPECT_EQ(d.OfflineRetryPeriod, 3);
         }},
        // The accounting format shows a zero as "-": a text column keeps it, an integer column refuses it.
        {"device accounting zero in a text column", 5, {"snmp1", "", "", "dev", "d-acct0", Num(0, kAccounting)}, "",
         [](const ConfigRecords& r) { EXPECT_EQ(dev(r, "d-acct0").SlaveId, "-"); }},
        {"device accounting zero in an integer column", 5, {"mb1", "", "", "dev", "d-acct0i", "1", Num(0, kAccounting)},
         "行通信间隔配置错误!"},
        {"device model use read only with a model", 5, {"mb1", "", "x", "dev", "d-umm", "1"}, "",
         [](const ConfigRecords& r) { EXPECT_EQ(dev(r, "d-umm").UseModelMethod, 0); }},
        {"device bad model use", 5, {"mb1", "mm", "x", "dev", "d-bumm", "1"}, "行设备模型使用方式配置错误!"},
        {"device checks A before C", 5, {"", "mm", "x", "dev", "d-ac"}, "行配置错误，协议实例编码不能为空!"},
        {"device checks C before D", 5, {"mb1", "mm", "x", "", "d-cd"}, "行设备模型使用方式配置错误!"},
        {"device empty name", 5, {"mb1", "", "", "", "d-n", "1"}, "行配置错误，名称不能为空!"},
        {"device empty code before lookup", 5, {"nowhere", "", "", "dev", "", "1"}, "行配置错误，编码不能为空!"},
        {"device unknown instance", 5, {"nowhere", "", "", "dev", "d-ui", "1"},
         "行配置错误，未找到协议实例编码对应的协议实例!"},
        {"modbus device without address", 5, {"mb1", "", "", "dev", "d-na"},
         "行未配置Modbus站号/Iec104公共地址/PowerBus的设备地址!"},
        {"snmp device without address", 5, {"snmp1", "", "", "dev", "d-snmp"}, "",
         [](const ConfigRecords& r) { EXPECT_EQ(dev(r, "d-snmp").SlaveId, ""); }},
        {"device short row", 5, {"mb1", "", "", "dev"}, "行配置错误!"},
        {"device bad read interval", 5, {"mb1", "", "", "dev", "d-badg", "1", "x"}, "行通信间隔配置错误!"},
        {"device bad push type", 5, ending({"mb1", "", "", "dev", "d-pt", "1"}, 16, "two"),
         "行数据推送类型配置错误!"},

        // ---- points
        {"modbus point", 6,
         {"p", "pt-mb", "dmb", "", "03", Num(10), Num(2), Num(8), "", "", Bool(true), "${value}*2", "w", "0", "kW",
          Bool(true), "1", "vc", Num(3), Bool(true), "oid", "", "ver", "ci"},
         "",
         [](const ConfigRecords& r) {
             auto& p = point(r, "pt-mb");
             EXPECT_EQ(p.DeviceCode, "dmb");
             EXPECT_EQ(p.ModelCode, "");
             EXPECT_EQ(p.Function, "03");
             EXPECT_EQ(p.Start, 10);
             EXPECT_EQ(p.Length, 2);
             EXPECT_EQ(p.DataType, 8);
             EXPECT_EQ(p.BinaryPosition, 0);
             EXPECT_EQ(p.BinaryLength, 0);
             EXPECT_TRUE(p.ReadSeparately);
             EXPECT_EQ(p.ValueFormula, "${value}*2");
             EXPECT_EQ(p.WriteValueFormula, "w");
             EXPECT_EQ(p.OfflineValue, "0");
             EXPECT_EQ(p.Unit, "kW");
             EXPECT_TRUE(p.UseValueChange);
             EXPECT_EQ(p.VcLevel, "1");
             EXPECT_EQ(p.VcContent, "vc");
             EXPECT_EQ(p.VcDurationCycle, 3);
             EXPECT_TRUE(p.UseAlarm);
             EXPECT_EQ(p.Cid1, "oid");
             // V is blank and stays empty for a Modbus point; the default "GET" applies to SNMP
             // points.
             EXPECT_EQ(p.ObjectType, "");
             EXPECT_EQ(p.Ver, "ver");
             EXPECT_EQ(p.CommdInfo, "ci");
         }},
        {"modbus point bit field", 6, {"p", "pt-bit", "dmb", "", "03", Num(1), Num(1), Num(4), Num(0)}, "",
         [](const ConfigRecords& r) {
             auto& p = point(r, "pt-bit");
             EXPECT_EQ(p.BinaryPosition, 0);
             EXPECT_EQ(p.BinaryLength, 1);
             // Picking bits from a Modbus point replaces the data type 4 of column H with 1. A
             // PowerBus point keeps its own, as a later case shows.
             EXPECT_EQ(p.DataType, 1);
         }},
        {"modbus point bit length 0 keeps its type", 6,
         {"p", "pt-bit0", "dmb", "", "03", Num(1), Num(1), Num(4), Num(2), Num(0)}, "",
         [](const ConfigRecords& r) {
             // A written 0 in J is not the same as a missing one: the length stays 0, no bits are
             // picked, and the type 4 is kept.
             EXPECT_EQ(point(r, "pt-bit0").BinaryLength, 0);
             EXPECT_EQ(point(r, "pt-bit0").DataType, 4);
         }},
        {"modbus point without H and I", 6, {"p", "pt-h", "dmb", "", "03", Num(1), Num(1), "", "", "", Bool(true)}, "",
         [](const ConfigRecords& r) { EXPECT_EQ(point(r, "pt-h").DataType, 3); }},
        {"modbus point ending at G", 6, {"p", "pt-g", "dmb", "", "03", Num(5), Num(6)}, "",
         [](const ConfigRecords& r) {
             auto& p = point(r, "pt-g");
             // H lies beyond the end of the row, so the type stays 0. In the case above the row
             // goes on to K, and the same blank H takes the default 3.
             EXPECT_EQ(p.DataType, 0);
             EXPECT_EQ(p.Start, 5);
             EXPECT_EQ(p.Length, 6);
         }},
        {"modbus point ending at E", 6, {"p", "pt-e", "dmb", "", "01"}, "",
         [](const ConfigRecords& r) { EXPECT_EQ(point(r, "pt-e").Start, 0); }},
        {"point of 3 cells", 6, {"p", "pt-3", "diec"}, "",
         [](const ConfigRecords& r) {
             // An IEC 104 point may end at C, since it has no required function. A Modbus point of
             // four cells is rejected in the next case.
             EXPECT_EQ(point(r, "pt-3").ModelCode, "");
             EXPECT_EQ(point(r, "pt-3").DeviceCode, "diec");
         }},
        {"modbus point of 4 cells", 6, {"p", "pt-4", "dmb", "mm"}, "行 modbus功能码 未配置, modbus协议的点位必须配置此属性!"},
        {"modbus point lookup before its length", 6, {"p", "pt-4u", "nodev", "mm"},
         "行配置错误，未获取到点位的设备编码（nodev）对应的设备信息!"},
        {"modbus point without function", 6, {"p", "pt-nf", "", "mm", "", Num(1)},
         "行 modbus功能码/PowerBus命令信息 不能为空!"},
        {"point of unknown device", 6, {"p", "pt-ud", "nodev"},
         "行配置错误，未获取到点位的设备编码（nodev）对应的设备信息!"},
        {"point without owner", 6, {"p", "pt-be", "", "", "x"}, "行配置错误，设备编码和模型编码不能同时为空!"},
        {"point of unknown model", 6, {"p", "pt-um", "", "nomodel"},
         "行配置错误，未获取到点位的模型编码（nomodel）对应的设备信息!"},
        {"point empty name", 6, {"", "pt-en", "dmb"}, "行配置错误，名称不能为空!"},
        {"point short row", 6, {"p", "pt-2"}, "行配置错误!"},
        {"modbus point bad start", 6, {"p", "pt-bs", "dmb", "", "03", "x"},
         "行 modbus寄存器位置/iec104信息对象地址/PowerBus寄存器位置 配置错误!"},
        {"modbus point empty length", 6, {"p", "pt-bl", "dmb", "", "03", Num(1), "", Num(3)},
         "行 modbus寄存器位置/iec104信息对象地址/PowerBus字节数量 配置错误!"},
        {"modbus point bad data type", 6, {"p", "pt-bd", "dmb", "", "03", Num(1), Num(1), "x"},
         "行 Modbus/PowerBus数据解析类型 配置错误!"},
        {"modbus point bad bit position", 6, {"p", "pt-bp", "dmb", "", "03", Num(1), Num(1), "", "x"},
         "行取位起始位置配置错误!"},
        {"modbus point bad bit length", 6, {"p", "pt-bj", "dmb", "", "03", Num(1), Num(1), "", Num(0), "x"},
         "行取位长度配置错误!"},
        {"point bad value-change cycles", 6,
         {"p", "pt-vc", "dmb", "", "03", Num(1), Num(1), "", "", "", "", "", "", "", "", Bool(true), "", "", "x"},
         "行值变化滤波周期配置错误!"},
        {"point value-change cycles unread without P", 6,
         ending({"p", "pt-vcn", "dmb", "", "03", Num(1), Num(1)}, 19, "x"), "",
         [](const ConfigRecords& r) { EXPECT_EQ(point(r, "pt-vcn").VcDurationCycle, 0); }},
        {"iec104 point", 6, {"p", "pt-iec", "diec", "", "", Num(4001), Num(1), Num(99), Num(5)}, "",
         [](const ConfigRecords& r) {
             auto& p = point(r, "pt-iec");
             EXPECT_EQ(p.Start, 4001);
             EXPECT_EQ(p.Length, 1);
             EXPECT_EQ(p.DataType, 0);
             EXPECT_EQ(p.BinaryPosition, 0);
         }},
        {"iec104 point bad start", 6, {"p", "pt-iecb", "diec", "", "", "x"},
         "行 modbus寄存器位置/iec104信息对象地址/PowerBus寄存器位置 配置错误!"},
        {"snmp point of 20 cells", 6, snmpPoint("pt-s20", {Bool(false)}), "行配置错误，Snmp OID不能为空!"},
        {"snmp point with V only", 6, snmpPoint("pt-sv", {"", "", "GETNEXT"}), "",
         [](const ConfigRecords& r) {
             // The row reaches V, so the blank OID in U is accepted. The row of 20 cells above
             // ends at T and is rejected for the missing OID.
             EXPECT_EQ(point(r, "pt-sv").Cid1, "");
             EXPECT_EQ(point(r, "pt-sv").ObjectType, "GETNEXT");
         }},
        {"snmp point defaults to GET", 6, snmpPoint("pt-sg", {"", "1.3.6.1.2.1.1.3.0"}), "",
         [](const ConfigRecords& r) {
             auto& p = point(r, "pt-sg");
             EXPECT_EQ(p.Cid1, "1.3.6.1.2.1.1.3.0");
             // V is missing here, and the default "GET" is used; the case above keeps its written
             // "GETNEXT".
             EXPECT_EQ(p.ObjectType, "GET");
             EXPECT_EQ(p.DataType, 0);
             EXPECT_EQ(p.Start, 0);
         }},
        {"snmp point of a model ignores F to J", 6,
         ending({"p", "pt-sm", "", "sm", "", "x", "x", "x", "x", "x"}, 21, "1.3"),
         "",
         [](const ConfigRecords& r) {
             // The "x" cells in F to J would be rejected as numbers on a Modbus point. The
             // protocol comes from the model sm in this row, so points that belong to a model are
             // judged by the model's protocol.
             auto& p = point(r, "pt-sm");
             EXPECT_EQ(p.ModelCode, "sm");
             EXPECT_EQ(p.ObjectType, "GET");
         }},
        {"powerbus point of 22 cells", 6, powerBusPoint("pt-p22", {.e = "42", .v = "x"}),
         "行配置错误，PowerBus版本号不能为空!"},
        {"powerbus point", 6,
         powerBusPoint("pt-pb", {.e = "42", .f = Num(0), .g = Num(2), .h = Num(1), .u = "60", .v = "1", .w = "21",
                                 .x = "cmd"}),
         "",
         [](const ConfigRecords& r) {
             auto& p = point(r, "pt-pb");
             EXPECT_EQ(p.Function, "42");
             EXPECT_EQ(p.DataType, 1);
             EXPECT_EQ(p.Cid1, "60");
             EXPECT_EQ(p.ObjectType, "1");
             EXPECT_EQ(p.Ver, "21");
             EXPECT_EQ(p.CommdInfo, "cmd");
         }},
        {"powerbus DATAFLAG away from 0", 6,
         powerBusPoint("pt-pbf", {.e = "42", .f = Num(5), .g = Num(2), .h = Num(1), .i = "x", .u = "60", .w = "21"}),
         "行配置错误，PowerBus协议的点位使用数据解析类型1（对应DATAFLAG）时，PowerBus寄存器位置必须为0!"},
        {"powerbus point bit field keeps its type", 6,
         powerBusPoint("pt-pbb", {.e = "42", .f = Num(5), .g = Num(2), .i = Num(3), .u = "60", .w = "21"}),
         "",
         [](const ConfigRecords& r) {
             auto& p = point(r, "pt-pbb");
             // The position 3 without a length picks one bit, as on a Modbus point. The type is
             // the default 3 for the blank H and is not changed to 1.
             EXPECT_EQ(p.BinaryPosition, 3);
             EXPECT_EQ(p.BinaryLength, 1);
             EXPECT_EQ(p.DataType, 3);
         }},
        {"powerbus point without version", 6,
         powerBusPoint("pt-pbv", {.e = "42", .f = Num(0), .g = Num(2), .u = "60", .x = "cmd"}),
         "行 PowerBus版本号 不能为空!"},
        {"powerbus point without command", 6,
         powerBusPoint("pt-pbc", {.f = Num(0), .g = Num(2), .u = "60", .w = "21"}),
         "行 modbus功能码/PowerBus命令信息 不能为空!"},
        {"point of a model with another protocol", 6, {"p", "pt-om", "", "om"}, "",
         [](const ConfigRecords& r) {
             // The model om has the protocol "Other", which none of the reading rules is for. The
             // point is still accepted, as its model is known, and no protocol fields are filled.
             EXPECT_EQ(point(r, "pt-om").ModelCode, "om");
             EXPECT_EQ(point(r, "pt-om").DataType, 0);
         }},
        {"point of a device rejected late", 6, {"p", "pt-late", "d-badg", "", "03", Num(1), Num(1)}, "",
         [](const ConfigRecords& r) { EXPECT_EQ(point(r, "pt-late").DeviceCode, "d-badg"); }},

        // ---- thresholds
        {"status threshold", 7, {"0", "dmb", "", "th-0", "高温", Num(5), Num(2), "1", "紧急"}, "",
         [](const ConfigRecords& r) {
             // The type is compared as text, so "01" is rejected in the next case although it
             // equals 1 as a number.
             auto& t = threshold(r, "th-0");
             EXPECT_EQ(t.Type, "0");
             EXPECT_EQ(t.DeviceCode, "dmb");
             EXPECT_EQ(t.Content, "高温");
             EXPECT_EQ(t.Duration, 5);
             EXPECT_EQ(t.DurationCycle, 2);
             EXPECT_EQ(t.StatusValue, "1");
             EXPECT_EQ(t.StatusLevel, "紧急");
         }},
        {"threshold type 01", 7, {"01", "dmb", "", "th-01", "c", "", "", "1", "x"},
         "行配置错误，告警类型只能为0、1、2、3中的一个!"},
        {"threshold type 4", 7, {"4", "dmb", "", "th-4", "c", "", "", "1", "x"}, "行配置错误，告警类型只能为0、1、2、3中的一个!"},
        {"threshold without type", 7, {"", "dmb", "", "th-e", "c", "", "x"}, "行配置错误，告警类型不能为空!"},
        {"threshold short row", 7, {"0", "dmb", "", "th-s", "c", "", ""}, "行配置错误!"},
        {"status threshold of 8 cells", 7, {"0", "dmb", "", "th-8", "c", "", "", "1"},
         "行配置错误，告警类型为0的阈值所需的参数不全!"},
        {"limit threshold of 14 cells", 7, {"1", "dmb", "", "th-14", "c", "", "", "", "", "", "", "1", "h", "2"},
         "行配置错误，告警类型为1的阈值所需的参数不全!"},
        {"limit threshold ending at P", 7,
         {"1", "", "mm", "th-p", "c", "", "", "sv", "sl", "100", "uu", "1.5e2", "h", Num(-10.5), "l", "5"}, "",
         [](const ConfigRecords& r) {
             auto& t = threshold(r, "th-p");
             EXPECT_EQ(t.ModelCode, "mm");
             EXPECT_EQ(t.StatusValue, "");
             EXPECT_EQ(t.StatusLevel, "");
             EXPECT_EQ(t.UpperLimit, "100");
             EXPECT_EQ(t.UpperLevel, "uu");
             // The middle limits from L and N are numbers, with 1.5e2 read as 150, while the outer
             // UpperLimit from J stays text.
             EXPECT_EQ(t.TopLimit, 150);
             EXPECT_EQ(t.TopLevel, "h");
             EXPECT_EQ(t.BottomLimit, -10.5);
             EXPECT_EQ(t.BottomLevel, "l");
             // P holds "5", but the row ends there. The lower limit is taken together with its
             // level in Q, so both stay empty.
             EXPECT_EQ(t.LowerLimit, "");
             EXPECT_EQ(t.LowerLevel, "");
         }},
        {"limit threshold with Q", 7,
         {"1", "", "mm", "th-q", "c", "", "", "", "", "", "", Num(80), "h", Num(10), "l", "5", "ll", "75", "12"}, "",
         [](const ConfigRecords& r) {
             auto& t = threshold(r, "th-q");
             // The row now reaches Q, so P and Q are both read. R and S follow as the recovery
             // values 75 and 12.
             EXPECT_EQ(t.LowerLimit, "5");
             EXPECT_EQ(t.LowerLevel, "ll");
             EXPECT_EQ(t.TopRecover, "75");
             EXPECT_EQ(t.BottomRecover, "12");
         }},
        {"limit threshold empty top", 7, {"1", "dmb", "", "th-le", "c", "", "", "", "", "", "", "", "h", "2", "l"},
         "行配置错误，阈值告警的上限阈值不能为空!"},
        {"limit threshold unreadable top", 7, {"1", "dmb", "", "th-lu", "c", "", "", "", "", "", "", "abc", "h", "2", "l"},
         "行配置错误，阈值告警的上限阈值不是有效的浮点数!"},
        {"limit threshold top not decimal", 7, {"1", "dmb", "", "th-li", "c", "", "", "", "", "", "", "inf", "h", "2", "l"},
         "行配置错误，阈值告警的上限阈值不是有效的浮点数!"},
        {"limit threshold without top level", 7, {"1", "dmb", "", "th-lm", "c", "", "", "", "", "", "", "9", "", "2", "l"},
         "行配置错误，阈值告警的上限告警级别不能为空!"},
        {"limit threshold empty bottom", 7, {"1", "dmb", "", "th-ne", "c", "", "", "", "", "", "", "9", "h", "", "l"},
         "行配置错误，阈值告警的下限阈值不能为空!"},
        {"limit threshold unreadable bottom", 7, {"1", "dmb", "", "th-nu", "c", "", "", "", "", "", "", "9", "h", "1..", "l"},
         "行配置错误，阈值告警的下限阈值不是有效的浮点数!"},
        {"limit threshold without bottom level", 7,
         {"1", "dmb", "", "th-no", "c", "", "", "", "", "", "", "9", "h", "2", "", "x"},
         "行配置错误，阈值告警的下限告警级别不能为空!"},
        {"threshold without owner", 7, {"0", "", "", "th-o", "c", "", "", "1", "x"},
         "行配置错误，设备编码和模型编码不能同时为空!"},
        {"threshold without point", 7, {"0", "dmb", "", "", "c", "", "", "1", "x"}, "行配置错误，点位编码不能为空!"},
        {"threshold without content", 7, {"0", "dmb", "", "th-c", "", "", "", "1", "x"}, "行配置错误，告警内容不能为空!"},
        {"threshold bad duration", 7, {"0", "dmb", "", "th-d", "c", "x", "", "1", "x"}, "行告警滤波时长配置错误!"},
        {"threshold bad duration cycle", 7, {"0", "dmb", "", "th-dc", "c", "", "x", "1", "x"}, "行告警滤波周期配置错误!"},
        {"script threshold without script", 7, {"2", "dmb", "", "th-2", "c", "", "", "", "x"},
         "行配置错误，状态阈值/脚本不能为空!"},
        {"value-change threshold without value", 7, {"3", "", "mm", "th-3", "c", "", "", "", "x"}, "",
         [](const ConfigRecords& r) {
             EXPECT_EQ(threshold(r, "th-3").StatusValue, "");
             EXPECT_EQ(threshold(r, "th-3").StatusLevel, "x");
         }},
        {"status threshold without level", 7, {"0", "dmb", "", "th-i", "c", "", "", "1", "", "x"},
         "行配置错误，状态告警级别/脚本告警级别/值变化告警级别不能为空!"},
        {"threshold names unknown codes", 7, {"0", "no-dev", "no-model", "th-u", "c", "", "", "1", "x"}, "",
         [](const ConfigRecords& r) { EXPECT_EQ(threshold(r, "th-u").ModelCode, "no-model"); }},
    };
    return all;
}

// Ties the written workbook to the case table: rowOfCase[i] belongs to cases()[i], and its number
// is what the rejection message has to name.
struct Layout {
    tx::Book book;
    std::vector<size_t> rowOfCase;  // sheet row number of each case
};

// Writes a header, then the context rows, then the cases to each sheet. All cases share one
// workbook, so a rejected row also has to leave its neighbours unharmed.
Layout layout() {
    Layout out;
    for (size_t s = 0; s < kConfigSheets.size(); ++s) {
        tx::Sheet sheet{std::string(kConfigSheets[s]), {{"header"}}};
        for (const auto& row : kContext[s]) sheet.rows.push_back(row);
        out.book.push_back(std::move(sheet));
    }
    for (const auto& c : cases()) {
        auto& rows = out.book[c.sheet].rows;
        rows.push_back(c.row);
        // Taken after the push, the size is the row number counted from 1. On the Modbus sheet the
        // header is row 1 and the context row 2, so the first case gets 3.
        out.rowOfCase.push_back(rows.size());
    }
    return out;
}

// Keeps the expected rejections of a test out of its output.
struct SilentLog : core::LogCore {
    bool Enabled(core::Level) const override { return false; }
    void Write(const core::Entry&) override {}
};

// Silences the application log during a test and removes the temporary directory afterwards.
class ConfigExcelTest : public ::testing::Test {
protected:
    std::filesystem::path dir = tx::TempDir("config_excel");
    // Fetched while the fixture is constructed, which happens before SetUp puts the silent core in
    // place; fetched later, it would hold the silent core and TearDown would restore nothing.
    std::shared_ptr<core::LogCore> previous = core::AppLogger().Core();
    void SetUp() override { core::AppLogger().SetCore(std::make_shared<SilentLog>()); }
    void TearDown() override {
        core::AppLogger().SetCore(previous);
        std::filesystem::remove_all(dir);
    }
};

// Runs the whole table against a file from each writer, since the two may store the same cells
// differently. Messages and record counts are compared per sheet first, then the checks of the
// accepted cases run on the records.
TEST_F(ConfigExcelTest, CaseTableThroughBothWriters) {
    const Layout lay = layout();
    // Filled in table order, which is row order within a sheet, so the comparison below also
    // checks the order of the messages and that no extra one appears.
    std::vector<std::string> want[8];
    size_t accepted[8] = {};
    for (size_t i = 0; i < cases().size(); ++i) {
        const auto& c = cases()[i];
        if (c.reject.empty()) {
            ++accepted[c.sheet];
        } else {
            want[c.sheet].push_back(message(c.sheet, lay.rowOfCase[i], c.reject));
        }
    }

    std::string xw = (dir / "xlsxwriter.xlsx").string(), op = (dir / "openpyxl.xlsx").string();
    tx::WriteXlsxwriter(xw, lay.book);
    tx::WriteOpenpyxl({{op, lay.book}}, dir);
    for (const auto& file : {xw, op}) {
        SCOPED_TRACE(file);
        auto wb = platform::xlsx::Workbook::Open(file);
        ASSERT_TRUE(wb) << wb.error().message;
        ConfigWorkbook got = ReadConfigWorkbook(*wb);
        ASSERT_EQ(got.sheets.size(), 8u);
        for (size_t s = 0; s < 8; ++s) {
            SCOPED_TRACE(kConfigSheets[s]);
            EXPECT_EQ(got.sheets[s].sheet, kConfigSheets[s]);
            // A failure concerns the sheet as a whole, such as a missing one. Rejected rows appear
            // in the messages and are no failure.
            EXPECT_FALSE(got.sheets[s].failure);
            EXPECT_EQ(got.sheets[s].messages, want[s]);
        }
        const auto& r = got.records;
        size_t instances = 0;
        // The four instance sheets feed one list. The context gives one row on each and the table
        // adds 4, 3, 4 and 1 accepted ones, so 16 instances are expected.
        for (size_t s = 0; s < 4; ++s) instances += kContext[s].size() + accepted[s];
        EXPECT_EQ(r.instances.size(), instances);
        EXPECT_EQ(r.models.size(), kContext[4].size() + accepted[4]);
        EXPECT_EQ(r.devices.size(), kContext[5].size() + accepted[5]);
        // Points and thresholds have no context rows, so the accepted cases are all there is.
        EXPECT_EQ(r.points.size(), accepted[6]);
        EXPECT_EQ(r.thresholds.size(), accepted[7]);
        for (const auto& c : cases()) {
            if (!c.check) continue;
            SCOPED_TRACE(c.name);
            // A record that was not found throws from the lookup helpers. Caught here, it fails
            // the one case and the rest of the table still runs.
            try {
                c.check(r);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        }
    }
}

// Lookups across sheets: a missing sheet, a code repeated on two instance
// sheets, rejected owners, and the step-by-step reading the import task uses.
TEST_F(ConfigExcelTest, CrossSheetLookups) {
    // Small sheets that depend on each other: "dup" is both a Modbus and a PowerBus instance, the
    // device d-s1 names an instance that would be on the absent SNMP sheet, d-late has a bad read
    // interval, and the model mx has no protocol.
    const tx::Book book = {
        {"Modbus协议实例",
         {{"header"}, {"n", "m1", "rtu", "", "COM1", "", "", "", "", Num(1000)},
          {"n", "dup", "rtu", "", "COM1", "", "", "", "", Num(1000)}}},
        {"IEC04协议实例", {{"header"}, {"n", "i1", "1.2.3.4", "2404", Num(30), Num(60), "", "", "", Num(1)}}},
        // no SNMP sheet at all
        {"PowerBus协议实例", {{"header"}, {"n", "dup", "COM2", "", "", "", "", Num(1000)}}},
        {"设备模型", {{"header"}, {"m", "mx"}, {"m", "m-snmp", "snmp"}}},
        {"设备",
         {{"header"},
          {"dup", "", "", "dev", "d-dup", "7"},
          {"s1", "", "", "dev", "d-s1", "1"},
          {"m1", "", "", "dev", "d-late", "1", "x"}}},
        {"监测点",
         {{"header"},
          {"p", "p-dup", "d-dup", "", "42"},
          {"p", "p-s1", "d-s1"},
          {"p", "p-late", "d-late", "", "03"},
          {"p", "p-mx", "", "mx"}}},
        {"阈值", {{"header"}}},
    };
    std::string file = (dir / "cross.xlsx").string();
    tx::WriteXlsxwriter(file, book);
    auto wb = platform::xlsx::Workbook::Open(file);
    ASSERT_TRUE(wb) << wb.error().message;
    ConfigWorkbookReader reader(*wb);

    std::vector<SheetReport> reports;
    // Sheets are read in index order, because devices need the instance codes already known, and
    // points need the codes of devices and models.
    for (size_t i = 0; i < kConfigSheets.size(); ++i) reports.push_back(reader.ReadSheet(i));
    // The absent sheet is reported as a failure, and the sheets after it are still read.
    ASSERT_TRUE(reports[2].failure);
    EXPECT_EQ(reports[2].failure->kind, ErrorKind::NotFound);
    for (size_t i : {0, 1, 3, 7}) {
        EXPECT_FALSE(reports[i].failure);
        EXPECT_TRUE(reports[i].messages.empty()) << kConfigSheets[i];
    }
    EXPECT_EQ(reports[4].messages, (std::vector<std::string>{message(4, 2, "行配置错误，未配置协议!")}));
    // Row 2, the device of "dup", is accepted. Row 3 fails because no sheet defined s1, and row 4
    // because of the "x" in its read interval.
    EXPECT_EQ(reports[5].messages,
              (std::vector<std::string>{message(5, 3, "行配置错误，未找到协议实例编码对应的协议实例!"),
                                        message(5, 4, "行通信间隔配置错误!")}));
    // Row 4 is absent from the list: p-late is accepted although the record of its device d-late
    // was rejected.
    EXPECT_EQ(reports[6].messages,
              (std::vector<std::string>{
                  message(6, 2, "行配置错误，PowerBus版本号不能为空!"),  // "dup" is last a PowerBus instance
                  message(6, 3, "行配置错误，未获取到点位的设备编码（d-s1）对应的设备信息!"),
                  message(6, 5, "行配置错误，未获取到点位的模型编码（mx）对应的设备信息!"),
              }));

    const auto& maps = reader.Lookups();
    // The map keeps one protocol per code and the later sheet wins, so "dup" is "dianzong". This
    // is why p-dup is judged as a PowerBus point.
    EXPECT_EQ(maps.instances, (std::map<std::string, std::string, std::less<>>{
                                  {"m1", "modbus"}, {"dup", "dianzong"}, {"i1", "iec104"}}));
    // mx was rejected and is not entered, so the point that names it finds no model.
    EXPECT_EQ(maps.models, (std::map<std::string, std::string, std::less<>>{{"m-snmp", "snmp"}}));
    // d-late is here even though it gave no record: a device's code is entered before its read
    // interval is checked. d-s1 failed the instance lookup earlier than that and is missing.
    EXPECT_EQ(maps.devices, (std::map<std::string, std::string, std::less<>>{
                                {"d-dup", "dianzong"}, {"d-late", "modbus"}}));

    ConfigRecords r = reader.TakeRecords();
    std::vector<std::string> codes;
    for (const auto& pi : r.instances) codes.push_back(pi.Code + "/" + pi.Protocol);
    // Unlike the map, the record list keeps both instances named "dup", in the order of the
    // sheets.
    EXPECT_EQ(codes, (std::vector<std::string>{"m1/modbus", "dup/modbus", "i1/iec104", "dup/dianzong"}));
    // Of the three devices just d-dup became a record, although the lookup map holds two codes.
    ASSERT_EQ(r.devices.size(), 1u);
    EXPECT_EQ(r.devices[0].Code, "d-dup");
    ASSERT_EQ(r.points.size(), 1u);
    EXPECT_EQ(r.points[0].Code, "p-late");
    EXPECT_TRUE(r.thresholds.empty());
}

// Rejections are logged at error level, with the parse failure attached where
// there is one; the four SNMP credential reasons are not logged.
TEST(ConfigExcelLog, RejectedRowsAreLogged) {
    // Keeps the error entries so they can be compared after the read. Enabled answers true for all
    // levels and Write does the filtering.
    struct Capture : core::LogCore {
        std::mutex mu;
        std::vector<std::pair<std::string, std::string>> lines;  // message, "error" field; guarded by mu
        bool Enabled(core::Level) const override { return true; }
        void Write(const core::Entry& e) override {
            if (e.level != core::Level::Error) return;
            std::string error;
            // An entry may come without fields, so the pointer is checked first. The error text
            // then stays empty, which is what a rejection without a parse failure has to show.
            if (e.fields)
                for (const auto& f : *e.fields)
                    if (f.key == "error") error = f.value.get<std::string>();
            std::lock_guard lock(mu);
            lines.emplace_back(std::string(e.message), error);
        }
    };
    auto capture = std::make_shared<Capture>();
    auto previous = core::AppLogger().Core();
    core::AppLogger().SetCore(capture);

    using platform::xlsx::Row;
    // Three rejections of different kinds: s1 has an unreadable period, s2 has no name, and s3
    // asks for security level 2 without an authentication protocol.
    const std::vector<Row> snmp = {
        {"header"},
        {"n", "s1", "h", "161", "x", "500", "", "2", "udp", "pub", "wr"},
        {"", "s2", "h", "161", "1000", "500", "", "2", "udp", "pub", "wr"},
        {"n", "s3", "h", "161", "1000", "500", "", "3", "udp", "", "", "user", "2", "", "pw"},
    };
    // The reader also takes a function that delivers the rows of a named sheet, so no file is
    // needed. Here it knows the SNMP sheet and answers NotFound for the others.
    ConfigWorkbookReader reader([&](std::string_view sheet) -> Result<std::vector<Row>> {
        if (sheet == kConfigSheets[2]) return snmp;
        return Fail(ErrorKind::NotFound, "no sheet");
    });
    SheetReport report = reader.ReadSheet(2);
    // Restored before the checks, because a failing ASSERT leaves the test at once and would
    // otherwise leave the capturing core in place.
    core::AppLogger().SetCore(previous);

    EXPECT_EQ(report.messages, (std::vector<std::string>{message(2, 2, "行数据采集周期配置错误!"),
                                                         message(2, 3, "行配置错误，名称不能为空!"),
                                                         message(2, 4, "行未配置v3 认证协议!")}));
    // Three messages but two log lines: the reason for s3 is one of the credential reasons, which
    // are reported and not logged.
    ASSERT_EQ(capture->lines.size(), 2u);
    EXPECT_EQ(capture->lines[0].first, message(2, 2, "行数据采集周期配置错误!"));
    // The attached parse failure has to quote the cell's text, so the log shows which value could
    // not be read.
    EXPECT_NE(capture->lines[0].second.find("\"x\""), std::string::npos) << capture->lines[0].second;
    EXPECT_EQ(capture->lines[1].first, message(2, 3, "行配置错误，名称不能为空!"));
    EXPECT_EQ(capture->lines[1].second, "");

    // A sheet the source cannot give adds nothing.
    SheetReport missing = reader.ReadSheet(0);
    ASSERT_TRUE(missing.failure);
    EXPECT_TRUE(missing.messages.empty());
    // All three SNMP rows were rejected and the Modbus sheet could not be read, so the reader
    // holds no instance.
    EXPECT_EQ(reader.Records().instances.size(), 0u);
}

}  // namespace
}  // namespace ranvex::api
