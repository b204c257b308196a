#!/usr/bin/python3
"""Field-to-client latency of the running collector: time from a holding register change on
the pymodbus field device to the change push on the WebSocket data channel and to the data
message at the queue broker. Prints a table; asserts nothing.

Usage: latency.py --binary PATH [--peers DIR] [--samples N] [--period MS]
Needs port 8820 free.
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import acceptance as e2e  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--peers", default=os.path.join(ROOT, "tests", "peers"))
    parser.add_argument("--samples", type=int, default=30)
    parser.add_argument("--period", type=int, default=100)
    args = parser.parse_args()
    if e2e.port_taken(e2e.HTTP_PORT):
        print("port %d is taken" % e2e.HTTP_PORT)
        return 1
    folder = tempfile.mkdtemp(prefix="ranvex-latency-")
    field = e2e.FieldDevice(e2e.free_port(), folder)
    mq = e2e.MqPeer(args.peers, folder)
    collector = e2e.Collector(args.binary, folder)
    channel = None
    try:
        field.start()
        collector.start()
        e2e.api("POST", "/systemConfig/add", {"ccode": "L", "nameServers": mq.name_server, "dataTopic": e2e.TOPIC})
        e2e.api("POST", "/pi/add", {"name": "bench", "code": "pi-l", "protocol": "modbus", "modType": "tcp",
                                    "ip": "127.0.0.1", "port": str(field.port), "timeout": 300,
                                    "period": args.period, "state": 1})
        e2e.api("POST", "/device/add", {"name": "L", "code": "dev-l", "piCode": "pi-l", "slaveId": "1",
                                        "state": 1, "pushToMq": True, "pushType": 2})
        e2e.api("POST", "/point/add", {"name": "v", "code": "v", "deviceCode": "dev-l", "function": "03",
                                       "start": 0, "length": 1, "dataType": 2})
        e2e.api("POST", "/pi/start", {"protocol": "modbus", "code": "pi-l"})
        channel = e2e.Channel("/websocket/device/dev-l")
        channel.wait("with v", lambda m: "v" in m, 20)
        ws_ms, mq_ms = [], []
        for i in range(args.samples):
            value = str(10000 + i)
            start_mq = len(mq.sends())
            start_ws = len(channel.seen)
            t0 = time.monotonic()
            field.set(1, 0, [int(value)])
            channel.wait("with v " + value, lambda m: m.get("v") == value, 10, start_ws)
            ws_ms.append((time.monotonic() - t0) * 1000)
            deadline = time.monotonic() + 10
            while not any(json.loads(b).get("v") == value for _, _, b in mq.sends()[start_mq:]):
                if time.monotonic() > deadline:
                    raise SystemExit("no queue message with v " + value)
                time.sleep(0.005)
            mq_ms.append((time.monotonic() - t0) * 1000)
        print("collection period %d ms, %d changes" % (args.period, args.samples))
        print("%-22s %8s %8s %8s" % ("path", "median", "p90", "max"))
        for name, xs in (("register -> WebSocket", ws_ms), ("register -> broker", mq_ms)):
            xs = sorted(xs)
            print("%-22s %6.1fms %6.1fms %6.1fms" % (name, statistics.median(xs), xs[int(0.9 * (len(xs) - 1))],
                                                    xs[-1]))
        print("(each change follows the previous push, so a change waits about one period for its read;"
              " the broker figure includes reading the peer's record file every 5 ms)")
    finally:
        if channel:
            channel.close()
        collector.kill()
        field.stop()
        mq.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
