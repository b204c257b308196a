#!/usr/bin/python3
"""A Modbus slave for tests: TCP, or RTU/ASCII on a serial device.

Prints "READY <port>" (TCP) or "READY" (serial) once it serves.
Data: holding register i = 1000 + i, input register i = 2000 + i,
coil i = (i % 3 == 0), discrete input i = (i % 2 == 0), for i < 100;
addresses beyond answer with exception 2 (illegal data address).
"""
import argparse
import asyncio
import logging
import sys
import time

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.factory import ServerDecoder
from pymodbus.server.async_io import ModbusSerialServer, ModbusTcpServer
from pymodbus.transaction import (ModbusAsciiFramer, ModbusRtuFramer,
                                  ModbusSocketFramer)

FRAMERS = {"tcp": ModbusSocketFramer, "rtu": ModbusRtuFramer, "ascii": ModbusAsciiFramer}


def make_context(unit):
    size = 100
    slave = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, [i % 2 == 0 for i in range(size)]),
        co=ModbusSequentialDataBlock(0, [i % 3 == 0 for i in range(size)]),
        hr=ModbusSequentialDataBlock(0, [1000 + i for i in range(size)]),
        ir=ModbusSequentialDataBlock(0, [2000 + i for i in range(size)]),
        zero_mode=True,
    )
    return ModbusServerContext(slaves={unit: slave}, single=False)


def make_manipulator(args):
    framer = FRAMERS[args.mode](ServerDecoder())
    state = {"count": 0}

    def manipulate(response):
        state["count"] += 1
        if args.manipulate == "late-first" and state["count"] == 1:
            time.sleep(args.late_delay)  # holds the whole server, as a slow device would
            return response, False
        if args.manipulate == "wrong-id":
            if args.mode == "tcp":
                response.transaction_id = (response.transaction_id + 100) & 0xFFFF
            else:
                response.unit_id = (response.unit_id + 1) & 0xFF
            return response, False
        if args.manipulate == "bad-check":
            frame = bytearray(framer.buildPacket(response))
            if args.mode == "ascii":
                # Replace the last LRC digit by another hex digit.
                frame[-3] = ord("0") if frame[-3] != ord("0") else ord("1")
            else:
                frame[-1] ^= 0xFF
            return bytes(frame), True
        return response, False

    return manipulate


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=sorted(FRAMERS), required=True)
    parser.add_argument("--device", help="serial device for rtu and ascii")
    parser.add_argument("--unit", type=int, default=1)
    parser.add_argument("--manipulate", choices=["none", "late-first", "wrong-id", "bad-check"], default="none")
    parser.add_argument("--late-delay", type=float, default=1.0)
    args = parser.parse_args()
    logging.basicConfig(level=logging.CRITICAL)

    context = make_context(args.unit)
    kwargs = {"response_manipulator": make_manipulator(args)}
    if args.mode == "tcp":
        server = ModbusTcpServer(context, FRAMERS["tcp"], None, ("127.0.0.1", 0), **kwargs)
        task = asyncio.create_task(server.serve_forever())
        await server.serving
        port = server.server.sockets[0].getsockname()[1]
        print(f"READY {port}", flush=True)
        await task
    else:
        server = ModbusSerialServer(context, FRAMERS[args.mode], port=args.device, baudrate=115200,
                                    bytesize=8, parity="N", stopbits=1, timeout=0.01, **kwargs)
        await server.start()
        print("READY", flush=True)
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
