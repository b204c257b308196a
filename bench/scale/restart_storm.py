#!/usr/bin/python3
"""Threads and resident memory of the collector through a storm of /pi/restart orders for one
instance (Modbus TCP: one libmodbus gateway; SNMP: Debian's snmpd over UDP), one device with a
WebSocket client on it, then quiet.

Run inside a network namespace of its own (tests/e2e/in_netns.sh):

  restart_storm.py --binary B --farm F [--protocol modbus|snmp] [--restarts 400 --rate 8 --quiet 40] [--trim]

--trim calls malloc_trim(0) in the collector through gdb once the quiet is over, to tell pages
the allocator keeps from memory still in use. Nothing is asserted; figures are printed as JSON.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import scale  # noqa: E402
e2e = scale.e2e


def figures(pid):
    _, rss, _, threads = scale.proc_figures(pid)
    return {"threads": threads, "rss_kb": rss}


def trim(pid):
    """malloc_trim's answer: 1 when it gave memory back to the system."""
    out = subprocess.run(["gdb", "-p", str(pid), "-batch", "-ex", "call (int) malloc_trim(0)"],
                         capture_output=True, text=True, timeout=120, check=False).stdout
    return [line for line in out.splitlines() if line.startswith("$1")]


def snmp_agent(folder):
    """snmpd on loopback and one v2c instance "pi-0" over UDP with one device reading one integer."""
    sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "peers"))
    import snmpd.snmpd_peer as peer
    agent = peer.SnmpdPeer(folder)
    agent.start()
    e2e.api("POST", "/pi/add", {"name": "agent", "code": "pi-0", "protocol": "snmp", "ip": "127.0.0.1",
                                "port": str(agent.port), "timeout": 1000, "period": 1000, "state": 1, "baudRate": 2,
                                "transport": "udp", "readCommunity": peer.READ_COMMUNITY})
    e2e.api("POST", "/device/add", {"name": "agent device", "code": "dev-snmp", "piCode": "pi-0", "state": 1,
                                    "pushToMq": False, "pushType": 2, "readInterval": 0, "offlineDurationCycle": 0,
                                    "offlineRetryPeriod": 0})
    e2e.api("POST", "/point/add", {"name": "integer", "code": "s_int", "deviceCode": "dev-snmp",
                                   "cid1": peer.INTEGERS + ".1", "objectType": "GET"})
    status, text = e2e.http_call("POST", "/pi/start", {"protocol": "snmp", "code": "pi-0"})
    if status != 200:
        raise SystemExit("start of pi-0: HTTP %d %s" % (status, text[:200]))
    return agent


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--farm", required=True)
    ap.add_argument("--restarts", type=int, default=400)
    ap.add_argument("--rate", type=float, default=8.0)
    ap.add_argument("--quiet", type=float, default=40.0)
    ap.add_argument("--trim", action="store_true")
    ap.add_argument("--level", default="error")
    ap.add_argument("--protocol", choices=["modbus", "snmp"], default="modbus")
    ap.add_argument("--env", action="append", default=[], help="NAME=value for the collector only")
    args = ap.parse_args()

    folder = tempfile.mkdtemp(prefix="ranvex-restart-")
    points, cells = scale.layout(points=10)
    farm = scale.Farm(args.farm, folder, "farm", 21000, 1, 1, cells, stamps=False)
    collector = ws = agent = None
    res = {"protocol": args.protocol, "env": args.env, "restarts": args.restarts, "rate": args.rate, "quiet_s": args.quiet}
    try:
        collector = scale.start_collector(args.binary, folder, args.level, args.env)
        pid = collector.proc.pid
        if args.protocol == "modbus":
            scale.configure(farm, 1000, 1000, points)
            device = scale.device_code(0, 1)
        else:
            agent = snmp_agent(folder)
            device = "dev-snmp"
        code = "pi-0"
        ws = scale.WsClient("127.0.0.1", e2e.HTTP_PORT, "/websocket/device/" + device)
        time.sleep(5)
        res["start"] = figures(pid)
        most = dict(res["start"])
        gap = 1.0 / args.rate
        t0 = time.monotonic()
        for i in range(args.restarts):
            e2e.http_call("POST", "/pi/restart", {"protocol": args.protocol, "code": code})
            f = figures(pid)
            most = {k: max(most[k], f[k]) for k in most}
            time.sleep(max(0.0, t0 + (i + 1) * gap - time.monotonic()))
        res["storm_s"] = round(time.monotonic() - t0, 1)
        res["storm_end"] = figures(pid)
        res["storm_most"] = most
        time.sleep(args.quiet)
        res["quiet"] = figures(pid)
        if args.trim:
            res["trim_answer"] = trim(pid)
            time.sleep(1)
            res["after_trim"] = figures(pid)
        if args.protocol == "modbus":
            before = farm.stats()[0]
            time.sleep(3)
            res["polling_req_per_s"] = round((farm.stats()[0] - before) / 3, 1)
    finally:
        if agent:
            agent.stop()
        if ws:
            ws.close()
        if collector:
            collector.kill()
        farm.stop()
        shutil.rmtree(folder, ignore_errors=True)
    print(json.dumps(res))


if __name__ == "__main__":
    main()
