#!/usr/bin/python3
"""A Modbus TCP slave that reports every request it serves, for the driver tests.

Run with Debian's /usr/bin/python3 (python3-pymodbus). Prints, one line each:
  READY <port>                      once it listens on 127.0.0.1
  CONNECT / DISCONNECT              per client connection
  READ <fc> <address> <count>       per read (function codes 1 to 4), before --delay
  WRITE <fc> <address> <v,v,...>    per write (5, 6, 15, 16), coils as 1/0
  DROPPED <n>                       after SIGUSR1 aborted n connections
Holding and input register i hold i, coils and discrete inputs i hold i % 2, for
i < --size.
"""
import argparse
import asyncio
import logging
import signal
import sys
import time

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import async_io
from pymodbus.server.async_io import ModbusTcpServer
from pymodbus.transaction import ModbusSocketFramer


def say(text):
    print(text, flush=True)


class LoggingSlave(ModbusSlaveContext):
    delay = 0.0
    quiet_reads = False

    def getValues(self, fc_as_hex, address, count=1):
        if fc_as_hex in (1, 2, 3, 4):
            say(f"READ {fc_as_hex} {address} {count}")
            if self.delay:
                time.sleep(self.delay)  # holds the whole server, as a slow device would
        return super().getValues(fc_as_hex, address, count)

    def setValues(self, fc_as_hex, address, values):
        shown = ",".join(str(int(v)) for v in values)
        say(f"WRITE {fc_as_hex} {address} {shown}")
        return super().setValues(fc_as_hex, address, values)


def patch_connection_reports():
    cls = async_io.ModbusConnectedRequestHandler
    made, lost = cls.connection_made, cls.connection_lost

    def connection_made(self, transport):
        made(self, transport)
        say("CONNECT")

    def connection_lost(self, exc):
        lost(self, exc)
        say("DISCONNECT")

    cls.connection_made, cls.connection_lost = connection_made, connection_lost


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--unit", type=int, default=1)
    parser.add_argument("--size", type=int, default=300)
    parser.add_argument("--delay", type=float, default=0.0, help="seconds before each read answer")
    args = parser.parse_args()
    logging.basicConfig(level=logging.CRITICAL)
    patch_connection_reports()

    LoggingSlave.delay = args.delay
    n = args.size
    slave = LoggingSlave(
        di=ModbusSequentialDataBlock(0, [i % 2 for i in range(n)]),
        co=ModbusSequentialDataBlock(0, [i % 2 for i in range(n)]),
        hr=ModbusSequentialDataBlock(0, list(range(n))),
        ir=ModbusSequentialDataBlock(0, list(range(n))),
        zero_mode=True,
    )
    context = ModbusServerContext(slaves={args.unit: slave}, single=False)
    server = ModbusTcpServer(context, ModbusSocketFramer, None, ("127.0.0.1", args.port), allow_reuse_address=True)

    def drop():
        conns = list(server.active_connections.values())
        for handler in conns:
            handler.transport.abort()
        say(f"DROPPED {len(conns)}")

    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, drop)
    task = asyncio.create_task(server.serve_forever())
    await server.serving
    say(f"READY {server.server.sockets[0].getsockname()[1]}")
    await task


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
