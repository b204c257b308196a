#!/usr/bin/python3
"""Writes a configuration workbook: 100 Modbus TCP instances, 1,000 devices, 50,000 points.

usage: make_workbook.py OUT.xlsx [instances devices points]
"""
import sys

import openpyxl

SHEETS = ["Modbus协议实例", "IEC04协议实例", "Snmp协议实例", "PowerBus协议实例", "设备模型", "设备", "监测点", "阈值"]


def main():
    out = sys.argv[1]
    n_pi, n_dev, n_pt = (int(x) for x in sys.argv[2:5]) if len(sys.argv) >= 5 else (100, 1000, 50000)
    wb = openpyxl.Workbook(write_only=True)
    sheets = {name: wb.create_sheet(name) for name in SHEETS}
    for ws in sheets.values():
        ws.append(["header"])
    pi = sheets["Modbus协议实例"]
    for i in range(n_pi):
        pi.append(["pi%d" % i, "pi-%d" % i, "tcp", "127.0.0.1", str(20000 + i), None, None, None, None, 1000,
                   300, 0, "bench"])
    dev = sheets["设备"]
    for d in range(n_dev):
        dev.append(["pi-%d" % (d % n_pi), None, None, "dev%d" % d, "dev-%d" % d, "1"])
    pt = sheets["监测点"]
    per = n_pt // n_dev
    for p in range(n_pt):
        d = p // per
        pt.append(["p%d" % p, "p%d" % (p % per), "dev-%d" % d, None, "03", p % per, 1, 2])
    wb.save(out)


if __name__ == "__main__":
    main()
