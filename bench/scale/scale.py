#!/usr/bin/python3
"""Scale and cost figures of the running collector against a libmodbus gateway farm.

Run inside a network namespace of its own (tests/e2e/in_netns.sh): the collector listens
on its fixed port 8820 and the farm on fixed ports.

  scale.py poll    --binary B --farm F [--gateways 20 --slaves 10 --seconds 120 --collectd]
  scale.py memory  --binary B --farm F [--gateways 100 --slaves 10 --minutes 60]
  scale.py startup --binary B [--points 50000 --runs 5]
  scale.py summary MEMORY.json

Every figure is printed as a table and written as JSON to --out. Nothing is asserted.
"""
import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import acceptance as e2e  # noqa: E402
from ws_client import WsClient  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")
MODEL = "mdl-scale"
MARKER = "p0"           # the point on the farm's marker register 0

CONFIG_YAML = """zap:
  level: %s
  format: console
  director: log
  show-line: false
  max-size: 10
  max-backups: 2
  log-in-console: false
sqlite:
  path: db
  log-mode: error
system:
  env: bench
"""

# ---------------------------------------------------------------- the device layout

# Ten point kinds, repeated: (name, registers, dataType, bits) with bits = (position, length)
# for a bit field of one register.
KINDS = [("u16", 1, 2, None), ("u16", 1, 2, None), ("u16", 1, 2, None), ("s16", 1, 3, None),
         ("s16", 1, 3, None), ("i32", 2, 5, None), ("u32", 2, 4, None), ("f32", 2, 8, None),
         ("f32", 2, 8, None), ("bits", 1, 2, True)]


def layout(points=100, group=125):
    """The points of one device: two halves of points / 2, each spread over one read group of
    `group` registers. Returns (points, cells): points as dicts for /point/add, cells as
    (address, initial, step) register settings for the farm."""
    half = points // 2
    pts, cells = [], []
    for i in range(points):
        base, j = (0, i) if i < half else (group, i - half)
        kind, regs, dtype, bits = KINDS[i % len(KINDS)]
        start = base + round(j * (group - 2) / (half - 1))
        p = {"name": "%s %d" % (kind, i), "code": "p%d" % i, "function": "03", "start": start,
             "length": regs, "dataType": dtype}
        if bits:
            p.update({"binaryPosition": 1 + i % 13, "binaryLength": 1 + (i // 10) % 4})
        pts.append(p)
        step = 1 if i % 5 == 0 else 0          # a fifth of the points change every second
        if kind == "f32":                       # 230.5 and so on, the low word stepping
            hi = 0x4366 + (i % 7)
            cells += [(start, hi, 0), (start + 1, 0x8000, step)]
        elif regs == 2:
            cells += [(start, 1 + i % 3, 0), (start + 1, 1000 * i % 65536, step)]
        elif kind == "s16":
            cells.append((start, 65536 - 10 * i, step))
        else:
            cells.append((start, (37 * i) % 4096, step))
    return pts, cells


def float32_text(hi, lo):
    """Shortest decimal text of the single-precision value of registers hi, lo."""
    raw = struct.pack(">HH", hi, lo)
    (v,) = struct.unpack(">f", raw)
    for digits in range(1, 10):
        t = "%.*g" % (digits, v)
        if struct.pack(">f", float(t)) == raw:
            return repr(float(t)).removesuffix(".0") if "e" not in t else t
    return repr(v)


def expected_values(points, cells):
    """Point code -> value text for the points whose registers never change."""
    regs = {a: (v, s) for a, v, s in cells}
    out = {}
    for p in points:
        a = p["start"]
        if regs[a][1] or (p["length"] == 2 and regs[a + 1][1]):
            continue
        v = regs[a][0]
        if "binaryPosition" in p:
            bits = format(v, "016b")
            end = len(bits) - p["binaryPosition"]
            out[p["code"]] = bits[end - p["binaryLength"] + 1:end + 1]
        elif p["dataType"] == 2:
            out[p["code"]] = str(v)
        elif p["dataType"] == 3:
            out[p["code"]] = str(v - 65536 if v >= 32768 else v)
        elif p["dataType"] in (4, 5):
            w = (v << 16) | regs[a + 1][0]
            out[p["code"]] = str(w - (1 << 32) if p["dataType"] == 5 and w >= 1 << 31 else w)
        elif p["dataType"] == 8:
            out[p["code"]] = float32_text(v, regs[a + 1][0])
    return out


def check_snapshot(snapshot, points, cells):
    """Points whose value in a data-channel snapshot differs from the register contents."""
    want = expected_values(points, cells)
    return {k: (snapshot.get(k), v) for k, v in want.items() if snapshot.get(k) != v}


def write_layout(path, cells):
    with open(path, "w") as f:
        for a, v, s in cells:
            f.write("%d %d %d\n" % (a, v, s))


def device_code(gw, unit):
    return "dev-%d-%d" % (gw, unit)


# ---------------------------------------------------------------- processes

def proc_figures(pid):
    """(cpu seconds, VmRSS kB, VmHWM kB, threads) of a process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK
    rss = hwm = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("VmHWM:"):
                hwm = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return cpu, rss, hwm, threads


def load_avg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Farm:
    def __init__(self, farm_bin, folder, name, port, gateways, slaves, cells, stamps=True):
        self.port, self.gateways, self.slaves = port, gateways, slaves
        lay = os.path.join(folder, name + ".layout")
        write_layout(lay, cells)
        self.stamps = os.path.join(folder, name + ".stamps") if stamps else None
        self.reads = os.path.join(folder, name + ".reads") if stamps else None
        cmd = [farm_bin, "--port", str(port), "--gateways", str(gateways), "--slaves", str(slaves), "--layout", lay]
        if self.stamps:
            cmd += ["--stamps", self.stamps, "--reads", self.reads]
        self.err = open(os.path.join(folder, name + ".err"), "w")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("READY"):
            raise SystemExit("farm %s did not start: %r" % (name, line))

    def stats(self):
        """(requests, registers, connections, errors) since the start."""
        self.proc.stdin.write("stats\n")
        self.proc.stdin.flush()
        return tuple(int(x) for x in self.proc.stdout.readline().split()[1:])

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=10)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def start_collector(binary, folder, level, env=()):
    """The collector with env ("NAME=value" texts) added to its environment only."""
    c = e2e.Collector(binary, folder)
    with open(c.config, "w") as f:
        f.write(CONFIG_YAML % level)
    saved = dict(os.environ)
    os.environ.update(e.split("=", 1) for e in env)
    try:
        c.start()
    finally:
        os.environ.clear()
        os.environ.update(saved)
    return c


def configure(farm, period, timeout, points):
    """One device model with the layout's points; one instance per gateway, one device per
    unit following the model; every instance started."""
    t0 = time.monotonic()
    e2e.api("POST", "/deviceModel/add", {"name": "scale meter", "code": MODEL, "protocol": "modbus"})
    for p in points:
        e2e.api("POST", "/point/add", dict(p, modelCode=MODEL))
    for g in range(farm.gateways):
        e2e.api("POST", "/pi/add", {"name": "gw %d" % g, "code": "pi-%d" % g, "protocol": "modbus", "modType": "tcp",
                                    "ip": "127.0.0.1", "port": str(farm.port + g), "timeout": timeout,
                                    "period": period, "state": 1})
        for u in range(1, farm.slaves + 1):
            e2e.api("POST", "/device/add", {"name": "meter %d.%d" % (g, u), "code": device_code(g, u),
                                            "piCode": "pi-%d" % g, "modelCode": MODEL, "slaveId": str(u),
                                            "state": 1, "pushToMq": False, "pushType": 2, "readInterval": 0,
                                            "offlineDurationCycle": 0, "offlineRetryPeriod": 0})
    configured = time.monotonic() - t0
    for g in range(farm.gateways):
        # the start order waits while the collector's order queue is full
        status, text = e2e.http_call("POST", "/pi/start", {"protocol": "modbus", "code": "pi-%d" % g}, timeout=300)
        if status != 200 or json.loads(text).get("code") != 200:
            raise SystemExit("start of pi-%d: HTTP %d %s" % (g, status, text[:300]))
    return configured


def wait_polled(farm, want_rate, timeout=180):
    """Waits until the farm serves about want_rate requests a second (all instances running)."""
    deadline = time.monotonic() + timeout
    last = farm.stats()[0]
    rate = 0.0
    while time.monotonic() < deadline:
        time.sleep(2)
        now = farm.stats()[0]
        rate = (now - last) / 2
        last = now
        if rate >= 0.9 * want_rate:
            return rate
    return rate


class Window:
    """CPU, memory and farm counters over a window of time."""

    def __init__(self, pid, farm):
        self.pid, self.farm = pid, farm
        self.t0 = time.monotonic()
        self.cpu0 = proc_figures(pid)[0]
        self.farm0 = farm.stats()

    def end(self):
        dt = time.monotonic() - self.t0
        cpu, rss, hwm, threads = proc_figures(self.pid)
        req, regs, conns, errs = self.farm.stats()
        return {"seconds": dt, "cpu_s": cpu - self.cpu0, "cpu_pct": 100 * (cpu - self.cpu0) / dt,
                "rss_kb": rss, "hwm_kb": hwm, "threads": threads,
                "req_per_s": (req - self.farm0[0]) / dt, "regs_per_s": (regs - self.farm0[1]) / dt,
                "farm_errors": errs - self.farm0[3], "connections": conns}


# ---------------------------------------------------------------- latency

class StampQueue:
    """Stands in for the client's message queue: keeps (arrival, text)."""

    def __init__(self, sink):
        self.sink = sink

    def put(self, text):
        self.sink.append((time.monotonic_ns(), text))


class StampedClient(WsClient):
    """A WebSocket client that stamps each message as its reader thread receives it."""

    arrivals = None

    @property
    def messages(self):
        return self._queue

    @messages.setter
    def messages(self, _):
        self.arrivals = []
        self._queue = StampQueue(self.arrivals)


def marker_arrivals(clients):
    """(device code, value) -> first arrival ns of a data message with that marker value."""
    first = {}
    for code, c in clients.items():
        for t, text in list(c.arrivals):
            try:
                v = json.loads(text).get(MARKER)
            except ValueError:
                continue
            if v is not None and (code, v) not in first:
                first[(code, v)] = t
    return first


def farm_events(path):
    """(ns, device code, marker value) of each line of a stamps or reads file."""
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 4:
                yield int(parts[0]), device_code(int(parts[1]), int(parts[2])), parts[3]


def latencies(farm, clients, t_from, t_to):
    """Delays (ms) from each marker change stamped in [t_from, t_to) to the first data message
    carrying it, and from the first read that carried it to that message. A change that no
    read carried was overwritten by the next change before a poll came."""
    got = marker_arrivals(clients)
    first_read = {}
    for t, code, v in farm_events(farm.reads):
        first_read.setdefault((code, v), t)
    change, after_read = [], []
    unread = lost = 0
    for t, code, v in farm_events(farm.stamps):
        if code not in clients or not (t_from <= t < t_to):
            continue
        arrival, read = got.get((code, v)), first_read.get((code, v))
        if read is None:
            unread += 1
        elif arrival is None:
            lost += 1
        else:
            change.append((arrival - t) / 1e6)
            after_read.append((arrival - read) / 1e6)
    return change, after_read, unread, lost


def pct(xs, q):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(q * (len(xs) - 1))))] if xs else float("nan")


# ---------------------------------------------------------------- collectd

COLLECTD_HEAD = """Hostname "scale"
FQDNLookup false
BaseDir "{base}"
PIDFile "{base}/collectd.pid"
Interval {interval}
ReadThreads {threads}
WriteQueueLimitHigh 1000000
LoadPlugin logfile
<Plugin logfile>
  LogLevel warning
  File "{log}"
</Plugin>
LoadPlugin modbus
<Plugin modbus>
"""

COLLECTD_TYPES = {2: "Uint16", 3: "Int16", 4: "Uint32", 5: "Int32", 8: "Float"}


def only_loopback():
    with open("/proc/net/dev") as f:
        return [l.split(":")[0].strip() for l in f.readlines()[2:]] == ["lo"]


def allow_ipv4_lookups():
    """collectd resolves its hosts with AI_ADDRCONFIG, which finds no IPv4 address in a
    namespace with only 127.0.0.1: give this namespace's loopback a second address."""
    if only_loopback():
        subprocess.run(["ip", "addr", "add", "10.254.0.1/32", "dev", "lo"], check=False,
                       stderr=subprocess.DEVNULL)


def collectd_config(path, farm, points, interval, threads):
    """The same points as the collector's model: one Data block each (bit fields as the
    whole register), one Host block per gateway with one Slave block per unit."""
    out = [COLLECTD_HEAD.format(base=os.path.dirname(path), interval=interval, threads=threads, log=path + ".log")]
    for p in points:
        out.append('  <Data "%s">\n    RegisterBase %d\n    RegisterType %s\n    RegisterCmd ReadHolding\n'
                   '    Type "gauge"\n    Instance "%s"\n  </Data>\n'
                   % (p["code"], p["start"], COLLECTD_TYPES[p["dataType"]], p["code"]))
    for g in range(farm.gateways):
        out.append('  <Host "gw%d">\n    Address "127.0.0.1"\n    Port "%d"\n    Interval %d\n'
                   % (g, farm.port + g, interval))
        for u in range(1, farm.slaves + 1):
            out.append('    <Slave %d>\n      Instance "u%d"\n%s    </Slave>\n'
                       % (u, u, "".join('      Collect "%s"\n' % p["code"] for p in points)))
        out.append("  </Host>\n")
    out.append("</Plugin>\n")
    with open(path, "w") as f:
        f.write("".join(out))


# ---------------------------------------------------------------- runs

def header(args):
    return {"nproc": os.cpu_count(), "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
            "load_start": load_avg(), "log_level": args.level}


def run_poll(args):
    folder = tempfile.mkdtemp(prefix="ranvex-scale-")
    points, cells = layout()
    res = header(args)
    res.update(gateways=args.gateways, slaves=args.slaves, points=len(points), period_ms=1000)
    farm = Farm(args.farm, folder, "farm", 21000, args.gateways, args.slaves, cells)
    twin = cd = None
    collector = None
    clients = {}
    try:
        collector = start_collector(args.binary, folder, args.level)
        res["configure_s"] = configure(farm, 1000, 1000, points)
        devices = args.gateways * args.slaves
        res["warmup_req_per_s"] = wait_polled(farm, 2 * devices)
        if args.collectd:
            twin = Farm(args.farm, folder, "twin", 23000, args.gateways, args.slaves, cells, stamps=False)
            allow_ipv4_lookups()
            conf = os.path.join(folder, "collectd.conf")
            collectd_config(conf, twin, points, 1, args.collectd_threads)
            cd = subprocess.Popen([args.collectd_bin, "-f", "-C", conf], stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(folder, "collectd.err"), "w"))
            res["collectd_warmup_req_per_s"] = wait_polled(twin, devices * len(points))
        for g in range(args.gateways):
            for u in range(1, args.slaves + 1):
                code = device_code(g, u)
                clients[code] = StampedClient("127.0.0.1", e2e.HTTP_PORT, "/websocket/device/" + code)
        time.sleep(3)  # snapshots out of the way
        first = json.loads(clients[device_code(0, 1)].arrivals[0][1])
        res["value_check"] = {"points": len(expected_values(points, cells)),
                              "wrong": check_snapshot(first, points, cells)}
        t_from = time.monotonic_ns()
        ours = Window(collector.proc.pid, farm)
        theirs = Window(cd.pid, twin) if cd else None
        loads = []
        end = time.monotonic() + args.seconds
        while time.monotonic() < end:
            time.sleep(min(10, max(0.0, end - time.monotonic())))
            loads.append(load_avg())
        res["collector"] = ours.end()
        if theirs:
            res["collectd"] = theirs.end()
        t_to = time.monotonic_ns()
        time.sleep(3)  # the last changes reach their clients
        delays, after_read, unread, lost = latencies(farm, clients, t_from, t_to - 2_000_000_000)
        res["latency"] = {"changes": len(delays), "unread": unread, "lost": lost,
                          "median_ms": statistics.median(delays) if delays else None,
                          "p99_ms": pct(delays, 0.99), "max_ms": max(delays) if delays else None,
                          "read_median_ms": statistics.median(after_read) if after_read else None,
                          "read_p99_ms": pct(after_read, 0.99), "read_max_ms": max(after_read) if after_read else None}
        res["loads"] = loads
        res["log_bytes"] = os.path.getsize(collector.log_path) if os.path.exists(collector.log_path) else 0
    finally:
        for c in clients.values():
            c.close(0.2)
        if cd and cd.poll() is None:
            cd.terminate()
            cd.wait()
        if collector:
            collector.kill()
        farm.stop()
        if twin:
            twin.stop()
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
    print_poll(res)
    return res


def per_thousand(w):
    return 1000 * w["cpu_s"] / (w["regs_per_s"] * w["seconds"]) if w["regs_per_s"] else float("nan")


def per_thousand_values(w, values_per_request):
    n = w["req_per_s"] * w["seconds"] * values_per_request
    return 1000 * w["cpu_s"] / n if n else float("nan")


def print_poll(r):
    c = r["collector"]
    print("%d gateways x %d units = %d devices x %d points, period 1 s, %.0f s window, nproc %d, load %s"
          % (r["gateways"], r["slaves"], r["gateways"] * r["slaves"], r["points"], c["seconds"], r["nproc"],
             " / ".join(r["loads"][:1] + r["loads"][-1:])))
    print("%-34s %12s %12s" % ("figure", "collector", "collectd" if "collectd" in r else ""))
    d = r.get("collectd")
    rows = [("CPU % (of one core)", "%.1f", "cpu_pct"), ("VmRSS MiB", "%.1f", "rss_kb"),
            ("VmHWM MiB", "%.1f", "hwm_kb"), ("threads", "%d", "threads"), ("requests/s", "%.0f", "req_per_s"),
            ("registers read/s", "%.0f", "regs_per_s")]
    for name, fmt, key in rows:
        conv = (lambda v: v / 1024) if key.endswith("_kb") else (lambda v: v)
        print("%-34s %12s %12s" % (name, fmt % conv(c[key]), fmt % conv(d[key]) if d else ""))
    print("%-34s %12.4f %12s" % ("CPU s per 1000 registers read", per_thousand(c),
                                 "%.4f" % per_thousand(d) if d else ""))
    # the collector reads 50 points a request, collectd one
    vc_, vd_ = per_thousand_values(c, r["points"] / 2), per_thousand_values(d, 1) if d else None
    print("%-34s %12.4f %12s" % ("CPU s per 1000 point values", vc_, "%.4f" % vd_ if d else ""))
    if d:
        print("%-34s %12.2f" % ("collectd / collector (per register)", per_thousand(d) / per_thousand(c)))
        print("%-34s %12.2f" % ("collectd / collector (per value)", vd_ / vc_))
    vc = r["value_check"]
    print("snapshot of %s: %d static points checked against the registers, %d wrong %s"
          % (device_code(0, 1), vc["points"], len(vc["wrong"]), json.dumps(vc["wrong"])[:300] if vc["wrong"] else ""))
    lat = r["latency"]
    print("register change -> WebSocket: %d changes, median %.1f ms, p99 %.1f ms, max %.1f ms"
          % (lat["changes"], lat["median_ms"] or 0, lat["p99_ms"], lat["max_ms"] or 0))
    print("read answered -> WebSocket:           median %.1f ms, p99 %.1f ms, max %.1f ms"
          % (lat["read_median_ms"] or 0, lat["read_p99_ms"], lat["read_max_ms"] or 0))
    print("changes overwritten before a read: %d; read but never on the channel: %d" % (lat["unread"], lat["lost"]))


def run_memory(args):
    folder = tempfile.mkdtemp(prefix="ranvex-memory-")
    points, cells = layout()
    res = header(args)
    res.update(gateways=args.gateways, slaves=args.slaves, points=len(points), samples=[])
    farm = Farm(args.farm, folder, "farm", 21000, args.gateways, args.slaves, cells, stamps=False)
    collector = None
    out = args.out

    def save():
        if out:
            with open(out, "w") as f:
                json.dump(res, f, indent=1)
    try:
        collector = start_collector(args.binary, folder, args.level, args.env)
        pid = collector.proc.pid
        time.sleep(5)
        res["idle"] = dict(zip(("cpu_s", "rss_kb", "hwm_kb", "threads"), proc_figures(pid)))
        res["configure_s"] = configure(farm, 1000, 1000, points)
        res["warmup_req_per_s"] = wait_polled(farm, 2 * args.gateways * args.slaves)
        t0 = time.monotonic()
        last = Window(pid, farm)
        for minute in range(args.minutes + 1):
            if minute:
                time.sleep(max(0.0, t0 + 60 * minute - time.monotonic()))
            w = last.end()
            w.update(minute=minute, load=load_avg(),
                     log_bytes=sum(os.path.getsize(os.path.join(dp, f)) for dp, _, fs in
                                   os.walk(os.path.join(folder, "log")) for f in fs))
            res["samples"].append(w)
            if args.heap:
                # a sampled heap profile (the collector runs with TCMALLOC_SAMPLE_PARAMETER set)
                status, body = e2e.http_call("GET", "/debug/pprof/heap", timeout=60)
                with open(os.path.join(args.heap, "heap.%03d" % minute), "w") as f:
                    f.write(body)
            print("min %3d  rss %7.1f MiB  hwm %7.1f MiB  cpu %5.1f %%  req/s %6.0f  threads %d  load %s"
                  % (minute, w["rss_kb"] / 1024, w["hwm_kb"] / 1024, w["cpu_pct"], w["req_per_s"], w["threads"],
                     w["load"]), flush=True)
            save()
            last = Window(pid, farm)
            if collector.proc.poll() is not None:
                res["exited"] = collector.proc.returncode
                break
    finally:
        if collector:
            collector.kill()
        farm.stop()
        save()
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
    return res


def timed_start(collector, timeout=60):
    """Starts the collector's process and asks /ping every 2 ms: seconds until it answers."""
    env = {k: v for k, v in os.environ.items() if k not in ("TEMP", "TMP", "GVA_CONFIG")}
    collector.output = open(os.path.join(collector.folder, "stdout.txt"), "ab")
    t0 = time.monotonic()
    collector.proc = subprocess.Popen([collector.exe, "-c", collector.config], cwd=collector.folder, env=env,
                                      stdin=subprocess.DEVNULL, stdout=collector.output, stderr=subprocess.STDOUT)
    while time.monotonic() - t0 < timeout:
        try:
            if e2e.http_call("GET", "/ping", timeout=2) == (200, "pong"):
                collector.started_at = t0
                return time.monotonic() - t0
        except OSError:
            pass
        if collector.proc.poll() is not None:
            raise SystemExit("ranvex exited with status %s" % collector.proc.returncode)
        time.sleep(0.002)
    raise SystemExit("no answer on /ping within %d s" % timeout)


def stop(collector):
    collector.terminate()
    collector.kill()


def print_memory(r):
    s = r["samples"]
    mib = lambda kb: kb / 1024  # noqa: E731
    print("%d devices x %d points, period 1 s, %d minutes, nproc %d, load %s .. %s"
          % (r["gateways"] * r["slaves"], r["points"], s[-1]["minute"], r["nproc"], r["load_start"], s[-1]["load"]))
    print("%-44s %10s" % ("figure", "MiB"))
    print("%-44s %10.1f" % ("VmRSS idle (nothing configured)", mib(r["idle"]["rss_kb"])))
    for m in sorted({1, 10, 30, s[-1]["minute"]}):
        if m < len(s):
            print("%-44s %10.1f" % ("VmRSS after %d min of collection" % m, mib(s[m]["rss_kb"])))
    print("%-44s %10.1f" % ("VmHWM at the end", mib(s[-1]["hwm_kb"])))
    late = [x for x in s if x["minute"] >= 10]
    if len(late) >= 2:
        n = len(late)
        mx = sum(x["minute"] for x in late) / n
        my = sum(x["rss_kb"] for x in late) / n
        slope = sum((x["minute"] - mx) * (x["rss_kb"] - my) for x in late) / sum((x["minute"] - mx) ** 2 for x in late)
        print("%-44s %10.3f" % ("growth from minute 10 on (MiB per hour, fit)", slope * 60 / 1024))
    cpu = [x["cpu_pct"] for x in s[1:]]
    req = [x["req_per_s"] for x in s[1:]]
    if cpu:
        print("CPU %% per minute: median %.1f, max %.1f; requests/s median %.0f, min %.0f; threads %d .. %d"
              % (statistics.median(cpu), max(cpu), statistics.median(req), min(req),
                 min(x["threads"] for x in s), max(x["threads"] for x in s)))


def run_startup(args):
    folder = tempfile.mkdtemp(prefix="ranvex-startup-")
    res = header(args)
    res.update(points=args.points, runs=[])
    try:
        book = os.path.join(folder, "scale.xlsx")
        n_pi, n_dev = args.points // 500, args.points // 50
        subprocess.run([e2e.PY, os.path.join(ROOT, "bench", "import", "make_workbook.py"), book, str(n_pi),
                        str(n_dev), str(args.points)], check=True)
        # the workbook's instances poll unit 1 of 127.0.0.1:20000 + i
        farm = Farm(args.farm, folder, "farm", 20000, n_pi, 1, [], stamps=False) if args.farm else None
        collector = e2e.Collector(args.binary, folder)
        empty_dir = os.path.join(folder, "empty")
        os.mkdir(empty_dir)
        empty = e2e.Collector(args.binary, empty_dir)
        for c in (collector, empty):
            with open(c.config, "w") as f:
                f.write(CONFIG_YAML % args.level)
        timed_start(collector)
        t0 = time.monotonic()
        status = subprocess.run(["curl", "-sf", "-F", "file=@" + book, "http://127.0.0.1:%d/config/import"
                                 % e2e.HTTP_PORT], capture_output=True, text=True, check=True).stdout
        rid = json.loads(status)["data"]
        rid = rid.get("id", rid.get("ID")) if isinstance(rid, dict) else rid
        while e2e.api("GET", "/config/queryRecord/%s" % rid)["data"].get("state") != 1:
            time.sleep(0.1)
        res["import_s"] = time.monotonic() - t0
        stored = e2e.api("POST", "/point/queryByParams", {})["data"] or []
        res["stored_points"] = len(stored)
        stop(collector)
        # runs with nothing stored alternate with the stored ones, so that load changes hit both
        timed_start(empty)
        stop(empty)
        for _ in range(args.runs):
            res.setdefault("empty_runs", []).append(timed_start(empty))
            stop(empty)
            before = farm.stats()[0] if farm else 0
            res["runs"].append(timed_start(collector))
            if farm:
                # until every device has been read once
                while farm.stats()[0] - before < n_dev and time.monotonic() - collector.started_at < 120:
                    time.sleep(0.01)
                res.setdefault("all_read_s", []).append(time.monotonic() - collector.started_at)
            res.setdefault("rss_after_start_kb", []).append(proc_figures(collector.proc.pid)[1])
            stop(collector)
    finally:
        if farm:
            farm.stop()
        shutil.rmtree(folder, ignore_errors=True)
    print("workbook import of %d points: %.1f s" % (res["stored_points"], res["import_s"]))
    print("start to first /ping answer, nothing stored: %s s (median %.3f s)"
          % (" ".join("%.3f" % x for x in res["empty_runs"]), statistics.median(res["empty_runs"])))
    print("start to first /ping answer with %d stored points (%d instances, %d devices): %s s (median %.3f s)"
          % (res["stored_points"], args.points // 500, args.points // 50, " ".join("%.3f" % x for x in res["runs"]),
             statistics.median(res["runs"])))
    if "all_read_s" in res:
        print("start to every stored device read once: %s s (median %.3f s)"
              % (" ".join("%.3f" % x for x in res["all_read_s"]), statistics.median(res["all_read_s"])))
    return res


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "summary":
        with open(sys.argv[2]) as f:
            print_memory(json.load(f))
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["poll", "memory", "startup"])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--farm")
    ap.add_argument("--gateways", type=int)
    ap.add_argument("--slaves", type=int, default=10)
    ap.add_argument("--seconds", type=int, default=120)
    ap.add_argument("--minutes", type=int, default=60)
    ap.add_argument("--points", type=int, default=50000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--level", default="error")
    ap.add_argument("--collectd", action="store_true")
    ap.add_argument("--collectd-bin", default="/usr/sbin/collectd")
    ap.add_argument("--collectd-threads", type=int, default=5)
    ap.add_argument("--env", action="append", default=[], help="NAME=value for the collector only")
    ap.add_argument("--heap", help="folder for a heap sample of the collector each minute")
    ap.add_argument("--out")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    if e2e.port_taken(e2e.HTTP_PORT):
        print("port %d is taken: run inside tests/e2e/in_netns.sh" % e2e.HTTP_PORT)
        return 2
    if args.gateways is None:
        args.gateways = 100 if args.what == "memory" else 20
    res = {"poll": run_poll, "memory": run_memory, "startup": run_startup}[args.what](args)
    if args.out and args.what != "memory":
        with open(args.out, "w") as f:
            json.dump(res, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
