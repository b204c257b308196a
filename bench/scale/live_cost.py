#!/usr/bin/python3
"""Threads and resident memory of the running collector with many devices pushing
periodically and with many idle WebSocket clients, plus a side-by-side table for two
binaries (before and after a change).

Run inside a network namespace of its own (tests/e2e/in_netns.sh): the collector listens on
its fixed port 8820 and the farm on fixed ports; all traffic is loopback.

  live_cost.py push --binary B --farm F [--gateways 100 --slaves 10 --period 1000 --seconds 30]
  live_cost.py ws   --binary B [--clients 10000 --seconds 10]

Nothing is asserted; figures are printed and written as JSON to --out.
"""
import argparse
import base64
import json
import os
import resource
import selectors
import shutil
import socket
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import scale  # noqa: E402
e2e = scale.e2e


def sample(pid, seconds, every=1.0):
    """Largest thread count and last RSS over a window."""
    threads = rss = 0
    end = time.monotonic() + seconds
    while True:
        _, rss, _, t = scale.proc_figures(pid)
        threads = max(threads, t)
        if time.monotonic() >= end:
            return {"threads": threads, "rss_kb": rss}
        time.sleep(every)


def run_push(args):
    folder = tempfile.mkdtemp(prefix="ranvex-pushcost-")
    points, cells = scale.layout(points=10)
    farm = scale.Farm(args.farm, folder, "farm", 21000, args.gateways, args.slaves, cells, stamps=False)
    collector = None
    res = {"what": "push", "gateways": args.gateways, "slaves": args.slaves, "period_ms": args.period}
    try:
        collector = scale.start_collector(args.binary, folder, args.level)
        pid = collector.proc.pid
        time.sleep(2)
        res["idle"] = sample(pid, 2)
        e2e.api("POST", "/deviceModel/add", {"name": "push meter", "code": scale.MODEL, "protocol": "modbus"})
        for p in points:
            e2e.api("POST", "/point/add", dict(p, modelCode=scale.MODEL))
        for g in range(args.gateways):
            e2e.api("POST", "/pi/add", {"name": "gw %d" % g, "code": "pi-%d" % g, "protocol": "modbus",
                                        "modType": "tcp", "ip": "127.0.0.1", "port": str(21000 + g),
                                        "timeout": 1000, "period": 1000, "state": 1})
            for u in range(1, args.slaves + 1):
                e2e.api("POST", "/device/add", {"name": "meter %d.%d" % (g, u), "code": scale.device_code(g, u),
                                                "piCode": "pi-%d" % g, "modelCode": scale.MODEL, "slaveId": str(u),
                                                "state": 1, "pushToMq": False, "pushType": 1,
                                                "pushPeriod": args.period, "readInterval": 0,
                                                "offlineDurationCycle": 0, "offlineRetryPeriod": 0})
        for g in range(args.gateways):
            status, text = e2e.http_call("POST", "/pi/start", {"protocol": "modbus", "code": "pi-%d" % g}, timeout=300)
            if status != 200:
                raise SystemExit("start of pi-%d: HTTP %d %s" % (g, status, text[:200]))
        res["req_per_s"] = scale.wait_polled(farm, 0.9 * args.gateways * args.slaves)
        res["running"] = sample(pid, args.seconds)
    finally:
        if collector:
            collector.kill()
        farm.stop()
        shutil.rmtree(folder, ignore_errors=True)
    return res


HANDSHAKE = ("GET /websocket/alarm HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n")


def open_clients(n, batch=200, timeout=120):
    """n idle WebSocket clients (handshake done, nothing else), at most batch handshakes at once."""
    sel = selectors.DefaultSelector()
    done, pending, failed = [], {}, 0
    started = 0
    deadline = time.monotonic() + timeout
    while len(done) + failed < n and time.monotonic() < deadline:
        while started < n and len(pending) < batch:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", e2e.HTTP_PORT))
            key = base64.b64encode(os.urandom(16)).decode()
            pending[s] = [(HANDSHAKE % (e2e.HTTP_PORT, key)).encode(), b""]
            sel.register(s, selectors.EVENT_WRITE)
            started += 1
        for k, ev in sel.select(1.0):
            s = k.fileobj
            out, got = pending[s]
            try:
                if ev & selectors.EVENT_WRITE and out:
                    sent = s.send(out)
                    pending[s][0] = out = out[sent:]
                    if not out:
                        sel.modify(s, selectors.EVENT_READ)
                    continue
                chunk = s.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                chunk = b""
            if not chunk:
                sel.unregister(s)
                del pending[s]
                s.close()
                failed += 1
                continue
            got += chunk
            pending[s][1] = got
            if b"\r\n\r\n" in got:
                sel.unregister(s)
                del pending[s]
                if got.startswith(b"HTTP/1.1 101"):
                    done.append(s)
                else:
                    s.close()
                    failed += 1
    return done, failed


def run_ws(args):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    folder = tempfile.mkdtemp(prefix="ranvex-wscost-")
    collector = None
    res = {"what": "ws", "clients_wanted": args.clients}
    clients = []
    try:
        collector = scale.start_collector(args.binary, folder, args.level)
        pid = collector.proc.pid
        time.sleep(2)
        res["idle"] = sample(pid, 2)
        t0 = time.monotonic()
        clients, failed = open_clients(args.clients)
        res["connect_s"] = round(time.monotonic() - t0, 1)
        res["clients"] = len(clients)
        res["failed"] = failed
        time.sleep(2)
        res["connected"] = sample(pid, args.seconds)
        if clients:
            res["rss_per_client_kb"] = round((res["connected"]["rss_kb"] - res["idle"]["rss_kb"]) / len(clients), 2)
        res["alive"] = collector.proc.poll() is None
    finally:
        for s in clients:
            s.close()
        if collector:
            collector.kill()
        shutil.rmtree(folder, ignore_errors=True)
    return res


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["push", "ws"])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--farm")
    ap.add_argument("--gateways", type=int, default=100)
    ap.add_argument("--slaves", type=int, default=10)
    ap.add_argument("--period", type=int, default=1000)
    ap.add_argument("--clients", type=int, default=10000)
    ap.add_argument("--seconds", type=int, default=20)
    ap.add_argument("--level", default="error")
    ap.add_argument("--out")
    args = ap.parse_args()
    scale.only_loopback()
    res = run_push(args) if args.what == "push" else run_ws(args)
    res["binary"] = args.binary
    print(json.dumps(res), flush=True)
    if args.out:
        with open(args.out, "w") as f:
            json.dump(res, f, indent=1)


if __name__ == "__main__":
    main()
