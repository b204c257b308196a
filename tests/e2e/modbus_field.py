#!/usr/bin/python3
"""A Modbus TCP field device on pymodbus, driven through standard input.

Usage: modbus_field.py PORT UNITS_JSON
  UNITS_JSON: {"<unit id>": [holding register values from address 0], ...}
Prints "READY <port>" once it serves. Commands, one a line, each answered by one line:
  set UNIT ADDR VALUE...   -> "OK"        writes holding registers from ADDR
  get UNIT ADDR COUNT      -> "VALUES v..." reads holding registers
Ends when standard input closes or on SIGTERM; killing it drops every connection.
"""
import asyncio
import json
import logging
import sys
import threading

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server.async_io import ModbusTcpServer
from pymodbus.transaction import ModbusSocketFramer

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


async def start(port, context):
    server = ModbusTcpServer(context, framer=ModbusSocketFramer, address=("127.0.0.1", port),
                             allow_reuse_address=True)
    asyncio.ensure_future(server.serve_forever())
    await server.serving
    print("READY %d" % server.server.sockets[0].getsockname()[1], flush=True)


def main():
    logging.basicConfig(level=logging.CRITICAL)
    port = int(sys.argv[1])
    context = make_context(json.loads(sys.argv[2]))
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    loop.run_until_complete(start(port, context))
    threading.Thread(target=serve_commands, args=(context, loop), daemon=True).start()
    loop.run_forever()


if __name__ == "__main__":
    main()
