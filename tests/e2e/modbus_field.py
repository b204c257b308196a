#!/usr/bin/python3
"""A Modbus field device on pymodbus, driven through standard input.

Usage: modbus_field.py PORT UNITS_JSON
       modbus_field.py --serial DEVICE [--baud N] [--bytesize N] [--parity N|E|O] [--stopbits N] UNITS_JSON
  UNITS_JSON: {"<unit id>": [holding register values from address 0], ...}
The first form serves Modbus TCP on 127.0.0.1:PORT, the second Modbus RTU on a serial
device, every unit on the one line as on an RS-485 bus. Prints "READY <port>" or
"READY <device>" once it serves. Commands, one a line, each answered by one line:
  set UNIT ADDR VALUE...   -> "OK"        writes holding registers from ADDR
  get UNIT ADDR COUNT      -> "VALUES v..." reads holding registers
Ends when standard input closes or on SIGTERM; killing it drops every connection
(TCP) or lets go of the line (RTU).
"""
import argparse
import asyncio
import json
import logging
import sys
import threading

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer
from pymodbus.transaction import ModbusRtuFramer, ModbusSocketFramer

SIZE = 64


def make_context(units):
    slaves = {}
    for unit, values in units.items():
        regs = (list(values) + [0] * SIZE)[:SIZE]
        slaves[int(unit)] = ModbusSlaveContext(
            di=ModbusSequentialDataBlock(0, [False] * SIZE),
            co=ModbusSequentialDataBlock(0, [False] * SIZE),
            hr=ModbusSequentialDataBlock(0, regs),
            ir=ModbusSequentialDataBlock(0, [0] * SIZE),
            zero_mode=True,
        )
    return ModbusServerContext(slaves=slaves, single=False)


def serve_commands(context, loop):
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "set":
                unit, addr = int(words[1]), int(words[2])
                context[unit].setValues(3, addr, [int(w) for w in words[3:]])
                reply = "OK"
            elif words[0] == "get":
                unit, addr, count = int(words[1]), int(words[2]), int(words[3])
                reply = "VALUES " + " ".join(str(v) for v in context[unit].getValues(3, addr, count))
            else:
                reply = "ERR unknown command"
        except Exception as exc:  # answered, never fatal: the test reads the text
            reply = "ERR " + str(exc)
        print(reply, flush=True)
    loop.call_soon_threadsafe(loop.stop)


async def start_tcp(port, context):
    server = ModbusTcpServer(context, framer=ModbusSocketFramer, address=("127.0.0.1", port),
                             allow_reuse_address=True)
    asyncio.ensure_future(server.serve_forever())
    await server.serving
    print("READY %d" % server.server.sockets[0].getsockname()[1], flush=True)


async def start_serial(args, context):
    server = ModbusSerialServer(context, ModbusRtuFramer, port=args.serial, baudrate=args.baud,
                                bytesize=args.bytesize, parity=args.parity, stopbits=args.stopbits,
                                timeout=0.01)
    await server.start()
    if server.transport is None:
        raise SystemExit("cannot open " + args.serial)
    print("READY %s" % args.serial, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--serial", help="serve Modbus RTU on this serial device")
    parser.add_argument("--baud", type=int, default=9600)
    parser.add_argument("--bytesize", type=int, default=8)
    parser.add_argument("--parity", choices=["N", "E", "O"], default="N")
    parser.add_argument("--stopbits", type=int, default=1)
    parser.add_argument("endpoint", nargs="+", help="PORT UNITS_JSON (TCP) or UNITS_JSON (--serial)")
    args = parser.parse_args()
    if len(args.endpoint) != (1 if args.serial else 2):
        parser.error("expected %s" % ("UNITS_JSON" if args.serial else "PORT UNITS_JSON"))
    logging.basicConfig(level=logging.CRITICAL)
    context = make_context(json.loads(args.endpoint[-1]))
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    if args.serial:
        loop.run_until_complete(start_serial(args, context))
    else:
        loop.run_until_complete(start_tcp(int(args.endpoint[0]), context))
    threading.Thread(target=serve_commands, args=(context, loop), daemon=True).start()
    loop.run_forever()


if __name__ == "__main__":
    main()
