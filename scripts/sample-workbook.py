#!/usr/bin/env python3
"""Writes a sample configuration workbook for POST /config/import.

Usage: scripts/sample-workbook.py [OUT.xlsx]   (default: sample-config.xlsx)

One instance of each protocol the workbook can hold (Modbus TCP, IEC 104, SNMP v2c,
PowerBus), one device on each, points on every device, a device model with a point and
a device that follows it, and thresholds of the four types. Every row imports; the
columns are described in docs/WORKBOOK.md. Only the standard library is used: the
workbook is written as plain XML parts into a zip archive, every cell an inline text.
"""
import sys
import zipfile
from xml.sax.saxutils import escape

# Row 1 of every sheet is a header and is never read; the header texts are for people.
SHEETS = [
    ("Modbus协议实例",
     ["名称", "编码", "协议类型", "IP", "端口", "波特率", "数据位", "停止位", "校验位",
      "采集周期(毫秒)", "超时时间(毫秒)", "重试次数", "描述"],
     [["配电房Modbus", "mb-tcp-1", "tcp", "127.0.0.1", "502", "", "", "", "",
       "1000", "1000", "1", "Modbus TCP网关"]]),
    ("IEC04协议实例",
     ["名称", "编码", "IP", "端口", "连接超时t0(秒)", "总召唤周期", "重连间隔(毫秒)", "描述",
      "传输原因长度", "公共地址长度", "信息体地址长度", "k", "t1(秒)", "t2(秒)", "t3(秒)", "w"],
     [["变电站104", "iec-1", "127.0.0.1", "2404", "30", "60", "30000", "IEC 104子站",
       "2", "2", "3", "12", "15", "10", "30", "8"]]),
    ("Snmp协议实例",
     ["名称", "编码", "IP", "端口", "采集周期(毫秒)", "超时时间(毫秒)", "重试次数", "版本",
      "传输", "读团体名", "写团体名"],
     [["机房UPS SNMP", "snmp-1", "127.0.0.1", "161", "5000", "2000", "1", "2",
       "udp", "public", "private"]]),
    ("PowerBus协议实例",
     ["名称", "编码", "串口", "波特率", "数据位", "停止位", "校验位", "采集周期(毫秒)",
      "超时时间(毫秒)", "描述"],
     [["整流柜PowerBus", "pb-1", "/dev/ttyUSB0", "9600", "8", "1", "N", "2000", "1000",
       "RS-485总线"]]),
    ("设备模型",
     ["名称", "编码", "协议"],
     [["温湿度传感器", "th-model", "modbus"]]),
    ("设备",
     ["协议实例编码", "设备模型编码", "设备模型使用方式", "名称", "编码", "站号/公共地址/设备地址",
      "通信间隔", "掉线重试周期", "掉线持续周期数", "掉线告警滤波周期", "掉线告警", "掉线告警级别",
      "掉线告警内容", "快速掉线异常数", "推送MQ", "推送类型", "推送周期(毫秒)", "变化后持续推送周期数"],
     [["mb-tcp-1", "", "", "1号电表", "mb-dev-1", "1", "0", "3", "3", "1", "1", "2",
       "1号电表通信中断", "0", "FALSE", "3", "5000", "0"],
      ["mb-tcp-1", "th-model", "", "1号温湿度", "th-dev-1", "2", "0", "3", "3", "1", "1", "3",
       "1号温湿度通信中断", "0", "FALSE", "2"],
      ["iec-1", "", "", "1号主变", "iec-dev-1", "1", "", "", "", "", "1", "1",
       "1号主变通信中断", "", "", "2"],
      ["snmp-1", "", "", "1号UPS", "snmp-dev-1", "", "0", "3", "3", "0", "1", "2",
       "1号UPS通信中断", "0", "", "1", "10000"],
      ["pb-1", "", "", "1号整流器", "pb-dev-1", "1", "0", "3", "3", "0", "1", "2",
       "1号整流器通信中断", "0", "", "3", "5000"]]),
    ("监测点",
     ["名称", "编码", "设备编码", "设备模型编码", "功能码/CID2", "起始位置/信息对象地址", "长度",
      "数据类型", "取位起始位置", "取位长度", "单独读取", "取值公式", "写值公式", "掉线默认值", "单位",
      "值变化通知", "值变化级别", "值变化内容", "值变化滤波周期", "告警", "OID/CID1", "请求类型",
      "版本号", "COMMAND INFO"],
     [
      # Modbus: a float over two holding registers, a scaled integer, and bit 1 (the least
      # significant) of register 3: bit positions count from 1, and 0 would take no bit.
      ["A相电压", "ua", "mb-dev-1", "", "03", "0", "2", "8", "", "", "", "", "", "", "V",
       "", "", "", "", "TRUE"],
      ["A相电流", "ia", "mb-dev-1", "", "03", "2", "1", "3", "", "", "", "${value}/10", "${value}*10",
       "", "A"],
      ["开关状态", "sw", "mb-dev-1", "", "03", "3", "1", "", "1", "1", "", "", "", "", "",
       "TRUE", "1", "开关状态变化", "0", "TRUE"],
      # Model point: every device of th-model gets it.
      ["温度", "temp", "", "th-model", "04", "0", "1", "3", "", "", "", "${value}/10", "", "", "℃",
       "", "", "", "", "TRUE"],
      # IEC 104: information object address 16385, common address from the device.
      ["母线电压", "u-bus", "iec-dev-1", "", "", "16385", "0", "", "", "", "", "", "", "", "kV",
       "", "", "", "", "TRUE"],
      # SNMP: object identifier in column U, request type in column V.
      ["运行时长", "uptime", "snmp-dev-1", "", "", "", "", "", "", "", "", "", "", "", "",
       "", "", "", "", "", ".1.3.6.1.2.1.1.3.0", "GET"],
      ["电池温度", "batt-temp", "snmp-dev-1", "", "", "", "", "", "", "", "", "", "", "", "℃",
       "", "", "", "", "TRUE", ".1.3.6.1.2.1.33.1.2.7.0", "GET"],
      # PowerBus: CID2 41 of CID1 40, version 21, the first value of the answer.
      ["输出电压", "u-out", "pb-dev-1", "", "41", "1", "4", "21", "", "", "", "", "", "", "V",
       "", "", "", "", "TRUE", "40", "0", "21", ""],
     ]),
    ("阈值",
     ["类型", "设备编码", "设备模型编码", "点位编码", "告警内容", "告警滤波时长(秒)", "告警滤波周期",
      "状态值/脚本", "告警级别", "上上限", "上上限级别", "上限", "上限级别", "下限", "下限级别",
      "下下限", "下下限级别", "上限回稳值", "下限回稳值"],
     [
      # 1: limits, with upper-upper and lower-lower levels and recovery values.
      ["1", "mb-dev-1", "", "ua", "A相电压越限", "0", "2", "", "", "260", "1", "242", "2",
       "198", "2", "180", "1", "240", "200"],
      # 0: status value.
      ["0", "mb-dev-1", "", "sw", "开关已断开", "0", "0", "0", "2"],
      # 2: script.
      ["2", "iec-dev-1", "", "u-bus", "母线电压异常", "5", "0", "${value} > 11 || ${value} < 9", "1"],
      # 1 on a model point: every device of th-model.
      ["1", "", "th-model", "temp", "温度越限", "0", "1", "", "", "", "", "35", "2", "5", "2"],
      ["1", "snmp-dev-1", "", "batt-temp", "电池温度越限", "0", "1", "", "", "", "", "40", "2", "0", "3"],
      ["1", "pb-dev-1", "", "u-out", "输出电压越限", "0", "1", "", "", "", "", "57", "2", "43", "2"],
      # 3: value-change notice.
      ["3", "mb-dev-1", "", "sw", "开关状态变化", "0", "0", "", "3"],
     ]),
]

NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
RNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
DOC = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def column(i):
    name = ""
    i += 1
    while i:
        i, r = divmod(i - 1, 26)
        name = chr(65 + r) + name
    return name


def sheet_xml(rows):
    out = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n',
           '<worksheet xmlns="%s"><sheetData>' % NS]
    for r, row in enumerate(rows, start=1):
        out.append('<row r="%d">' % r)
        for c, text in enumerate(row):
            if text == "":
                continue  # an absent cell reads as empty
            out.append('<c r="%s%d" t="inlineStr"><is><t xml:space="preserve">%s</t></is></c>'
                       % (column(c), r, escape(text)))
        out.append('</row>')
    out.append('</sheetData></worksheet>')
    return "".join(out)


def write(path):
    n = len(SHEETS)
    types = "".join('<Override PartName="/xl/worksheets/sheet%d.xml" ContentType='
                    '"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>' % (i + 1)
                    for i in range(n))
    content_types = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType='
        '"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/styles.xml" ContentType='
        '"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
        + types + '</Types>')
    root_rels = (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<Relationships xmlns="%s"><Relationship Id="rId1" Type="%s/officeDocument" '
        'Target="xl/workbook.xml"/></Relationships>' % (PKG, DOC))
    sheets = "".join('<sheet name="%s" sheetId="%d" r:id="rId%d"/>' % (escape(name), i + 1, i + 1)
                     for i, (name, _, _) in enumerate(SHEETS))
    workbook = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                '<workbook xmlns="%s" xmlns:r="%s"><sheets>%s</sheets></workbook>' % (NS, RNS, sheets))
    wb_rels = "".join('<Relationship Id="rId%d" Type="%s/worksheet" Target="worksheets/sheet%d.xml"/>'
                      % (i + 1, DOC, i + 1) for i in range(n))
    wb_rels += '<Relationship Id="rId%d" Type="%s/styles" Target="styles.xml"/>' % (n + 1, DOC)
    wb_rels = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
               '<Relationships xmlns="%s">%s</Relationships>' % (PKG, wb_rels))
    styles = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
              '<styleSheet xmlns="%s"><fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>'
              '<fills count="1"><fill><patternFill patternType="none"/></fill></fills>'
              '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
              '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
              '<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>'
              '</styleSheet>' % NS)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", content_types)
        z.writestr("_rels/.rels", root_rels)
        z.writestr("xl/workbook.xml", workbook)
        z.writestr("xl/_rels/workbook.xml.rels", wb_rels)
        z.writestr("xl/styles.xml", styles)
        for i, (_, header, rows) in enumerate(SHEETS):
            z.writestr("xl/worksheets/sheet%d.xml" % (i + 1), sheet_xml([header] + rows))


if __name__ == "__main__":
    write(sys.argv[1] if len(sys.argv) > 1 else "sample-config.xlsx")
