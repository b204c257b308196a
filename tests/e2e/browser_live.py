#!/usr/bin/python3
"""A device's live data channel opened by a page in headless Chromium.

The real ranvex executable runs in a temporary folder whose web/static/ holds page/live.html;
a pymodbus field device feeds one Modbus TCP instance with one device and two points. The
browser loads the page, which renders every message of /websocket/device/<code> into the DOM.
A small local gate server holds the page's load event (so that --dump-dom waits) and hears
when the page has rendered: after the first message the test changes a register, and once the
page shows the new value the gate lets go and the dumped DOM is checked.

Usage: browser_live.py --binary PATH [--keep]
Exit status: 0 passed, 1 failed, 77 skipped (port 8820 is taken or chromium is missing).
"""
import argparse
import html.parser
import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from acceptance import (HTTP_PORT, SKIP, Channel, Collector, FieldDevice, PortTaken,  # noqa: E402
                        StepFailed, api, check, free_port, missing_peer_fails, port_taken)

PI_CODE = "pi-web"
DEVICE = "dev-web"
REGS = [50, 1234]
POINTS = [("p_a", 0), ("p_b", 1)]
CHANGED = ("p_a", 150)

BROWSER_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync"]


def find_browser():
    for name in ("/usr/bin/chromium", shutil.which("chromium") or ""):
        if name and os.access(name, os.X_OK):
            return name
    return None


class Gate:
    """Holds the page's /hold request until release(); records /seen and /done requests."""

    def __init__(self):
        self.released = threading.Event()
        self.done = threading.Event()
        self.first = threading.Event()
        self.holds = 0
        self.lock = threading.Lock()  # guards holds
        gate = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = urllib.parse.urlsplit(self.path).path
                if path == "/hold":
                    with gate.lock:
                        gate.holds += 1
                    gate.released.wait(120)
                elif path == "/seen":
                    gate.first.set()
                elif path == "/done":
                    gate.done.set()
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()


class Tables(html.parser.HTMLParser):
    """Rows of the page's tables: table id -> {data-point: value cell text}."""

    def __init__(self):
        super().__init__()
        self.tables = {}
        self.status = None
        self._table = None
        self._row = None
        self._cell = None
        self._in_status = False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "table":
            self._table = self.tables.setdefault(a.get("id"), {})
        elif tag == "tr" and self._table is not None:
            self._row = a.get("data-point")
            self._table[self._row] = None
        elif tag == "td" and a.get("class") == "value" and self._row is not None:
            self._cell = ""
        elif tag == "p" and a.get("id") == "status":
            self._in_status = True
            self.status = ""

    def handle_endtag(self, tag):
        if tag == "table":
            self._table = None
        elif tag == "td" and self._cell is not None:
            self._table[self._row] = self._cell
            self._cell = None
        elif tag == "p":
            self._in_status = False

    def handle_data(self, data):
        if self._cell is not None:
            self._cell += data
        if self._in_status:
            self.status += data


def wait_event(what, event, timeout):
    if not event.wait(timeout):
        raise StepFailed("timed out after %ss waiting for %s" % (timeout, what))


def configure(field):
    api("POST", "/pi/add", {"name": "web bus", "code": PI_CODE, "protocol": "modbus", "modType": "tcp",
                            "ip": "127.0.0.1", "port": str(field.port), "timeout": 300, "period": 200,
                            "state": 1}, want_message="新增协议实例成功")
    api("POST", "/device/add", {"piCode": PI_CODE, "name": "Web device", "code": DEVICE, "slaveId": "1",
                                "readInterval": 0, "state": 1, "pushToMq": False, "pushType": 2,
                                "offlineDurationCycle": 0, "offlineRetryPeriod": 0},
        want_message="新增设备成功")
    for code, start in POINTS:
        api("POST", "/point/add", {"name": code, "code": code, "deviceCode": DEVICE, "function": "03",
                                   "start": start, "length": 1, "dataType": 2}, want_message="新增监测点成功")
    api("POST", "/pi/start", {"protocol": "modbus", "code": PI_CODE}, want_message="启动协议实例成功")


def wait_collected(timeout):
    """Until a fresh channel's first messages hold both points: the page then opens on a full map."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ch = Channel("/websocket/device/" + DEVICE)
        ch.pump(0.5)
        ch.close()
        if any(all(m.get(code) == str(REGS[start]) for code, start in POINTS) for m in ch.seen):
            return
    raise StepFailed("the device channel never carried %s" % dict(POINTS))


def run(args, browser, folder):
    field = FieldDevice(free_port(), folder)
    field.regs = {1: list(REGS)}
    collector = None
    gate = Gate()
    proc = None
    try:
        field.start()
        collector = Collector(args.binary, folder)
        static = os.path.join(folder, "web", "static")
        os.makedirs(static)
        shutil.copy2(os.path.join(HERE, "page", "live.html"), os.path.join(static, "live.html"))
        collector.start()
        configure(field)
        wait_collected(20)

        url = "http://127.0.0.1:%d/static/live.html?%s" % (HTTP_PORT, urllib.parse.urlencode(
            {"device": DEVICE, "gate": gate.port, "until": "%s:%d" % CHANGED,
             "full": ",".join([code for code, _ in POINTS] + ["__STATE__"])}))
        dom_path = os.path.join(folder, "dom.html")
        with open(dom_path, "wb") as dom, open(os.path.join(folder, "chromium.err"), "wb") as err:
            proc = subprocess.Popen([browser] + BROWSER_FLAGS +
                                    ["--user-data-dir=" + os.path.join(folder, "chromium-profile"),
                                     "--timeout=90000", "--dump-dom", url],
                                    stdin=subprocess.DEVNULL, stdout=dom, stderr=err, start_new_session=True)
            started = time.monotonic()
            wait_event("the page to render its first message", gate.first, 60)
            print("page rendered its first message after %.1fs" % (time.monotonic() - started), flush=True)
            check(gate.holds == 1, "the page did not hold its load on the gate")
            field.set(1, POINTS[0][1], [CHANGED[1]])
            wait_event("the page to show %s = %d" % CHANGED, gate.done, 15)
            gate.released.set()
            proc.wait(timeout=60)
        with open(dom_path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        parsed = Tables()
        parsed.feed(text)
        snap, live = parsed.tables.get("snapshot", {}), parsed.tables.get("live", {})
        check(parsed.status == "open", "page status %r; dumped DOM:\n%s" % (parsed.status, text[:2000]))
        check({k: snap.get(k) for k, _ in POINTS} == {k: str(REGS[a]) for k, a in POINTS}
              and snap.get("__STATE__") == "1",
              "first full message rendered as %s" % snap)
        want = {POINTS[0][0]: str(CHANGED[1]), POINTS[1][0]: str(REGS[1]), "__STATE__": "1"}
        check({k: live.get(k) for k in want} == want, "current values rendered as %s, want %s" % (live, want))
        print("first full message %s; current values %s" % (snap, live))
        report = collector.sanitizer_report()
        check(not report, "ranvex output reports a fault: %s" % report)
        return 0
    finally:
        gate.close()
        if proc and proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        if collector:
            collector.kill()
        field.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    browser = find_browser()
    if not browser:
        if missing_peer_fails():
            print("FAIL: chromium is not installed (a missing peer fails under CI=true)")
            return 1
        print("SKIP: chromium is not installed")
        return SKIP
    if port_taken(HTTP_PORT):
        print("SKIP: port %d is taken; the collector listens on it and nowhere else" % HTTP_PORT)
        return SKIP
    folder = tempfile.mkdtemp(prefix="ranvex-browser-")
    started = time.monotonic()
    status = 1
    try:
        status = run(args, browser, folder)
    except PortTaken as e:
        print("SKIP: %s" % e)
        status = SKIP
    except (StepFailed, OSError, subprocess.TimeoutExpired) as e:
        print("FAIL: %s: %s" % (type(e).__name__, e))
    finally:
        if args.keep or status == 1:
            print("kept " + folder)
        else:
            shutil.rmtree(folder, ignore_errors=True)
    print("%s after %.1fs" % ("passed" if status == 0 else "skipped" if status == SKIP else "failed",
                              time.monotonic() - started))
    return status


if __name__ == "__main__":
    sys.exit(main())
