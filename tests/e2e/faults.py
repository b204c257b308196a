#!/usr/bin/python3
"""Faults the collector must survive, against the real ranvex executable.

One collector is set up over HTTP (two Modbus TCP instances on two pymodbus field devices,
a model with points and a limit threshold, three devices, the recording RocketMQ peer);
then each step brings one fault and proves that the collector carries on afterwards:
values still reach the WebSocket data channels, /ping answers, the process is alive and
neither its output nor its log shows a crash.

Usage: faults.py --binary PATH --peers DIR [--keep]
Exit status: 0 all steps passed, 1 a step failed, 77 skipped (port 8820 is taken).
"""
import io
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from acceptance import (HTTP_PORT, PY, TOPIC, Channel, Collector, FieldDevice,  # noqa: E402
                        MqPeer, StepFailed, alarm_matches, alarm_rows, api, check,
                        attempt, free_port, http_call, import_workbook, print_error_lines, run_suite,
                        suite_parser, wait_for)

CCODE = "C-FAULTS"
MODEL = "mdl-f"
PI_1, PI_2 = "pi-f1", "pi-f2"
DEV_1 = "dev-1"  # pi-f1, unit 1: offline alarm, pushes to the queue
DEV_2 = "dev-2"  # pi-f2, unit 1: pushes to the queue
DEV_3 = "dev-3"  # pi-f2, unit 2, points of its own: periodic pushes every 20 ms, live channel only
PERIOD = 150
UPPER_CONTENT = "${deviceCode} p_u16 ${value}"
OFFLINE_CONTENT = "dev-1 lost"

# code, function, start, readSeparately, useAlarm: three requests per poll of a device
MODEL_POINTS = [("p_u16", "03", 0, False, True), ("p_cnt", "03", 1, True, False), ("p_in", "04", 0, False, False)]
# dev-3's own points make its periodic push large enough to fill a stalled client's buffers
WIDE_POINTS = [("p_cnt", 1)] + [("x_wide_point_%02d" % i, 4 + i) for i in range(60)]

CRASH_LOG = ("接口发生异常", "执行时发生异常", "读取设备数据发生异常")
UNREADABLE = "读取Excel配置文件发生异常!"


def instance_body(code, name, port):
    return {"name": name, "code": code, "protocol": "modbus", "modType": "tcp", "ip": "127.0.0.1",
            "port": str(port), "baudRate": 9600, "dataBits": 8, "stopBits": 1, "parity": "N",
            "timeout": 300, "retries": 0, "period": PERIOD, "state": 1, "description": "faults"}


DEVICES = [
    dict(piCode=PI_1, modelCode=MODEL, name="Device 1", code=DEV_1, slaveId="1", readInterval=40,
         offlineAlarmFlag=True, offlineAlarmLevel="1", offlineAlarmContent=OFFLINE_CONTENT,
         pushToMq=True, pushType=2, pushPeriod=0),
    dict(piCode=PI_2, modelCode=MODEL, name="Device 2", code=DEV_2, slaveId="1", readInterval=40,
         offlineAlarmFlag=False, offlineAlarmLevel="", offlineAlarmContent="", pushToMq=True, pushType=2,
         pushPeriod=0),
    dict(piCode=PI_2, modelCode="", name="Device 3", code=DEV_3, slaveId="2", readInterval=0,
         offlineAlarmFlag=False, offlineAlarmLevel="", offlineAlarmContent="", pushToMq=False, pushType=3,
         pushPeriod=20),
]
for _d in DEVICES:
    _d.update(state=1, offlineRetryPeriod=0, offlineDurationCycle=0, offlineAlarmDurationCycle=0,
              fastOfflineNum=0, continuePushPeriod=0)


def without_id(rows):
    return sorted(({k: v for k, v in r.items() if k != "id"} for r in rows), key=lambda r: r.get("code", ""))


def tcp_sockets():
    """(state, local port, remote port, bytes queued to send, bytes unread) of every TCP
    socket in this network namespace."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    tx, rx = (int(x, 16) for x in cols[4].split(":"))
                    yield (cols[3], int(cols[1].rsplit(":", 1)[1], 16), int(cols[2].rsplit(":", 1)[1], 16), tx, rx)
        except OSError:
            pass


def tcp_connection(local_port, remote_port):
    """(state, bytes queued to send) of the socket local_port -> remote_port, or None."""
    for state, lp, rp, tx, _ in tcp_sockets():
        if lp == local_port and rp == remote_port:
            return state, tx
    return None


def pending_request(port):
    """True when an established connection to the listening port has unread bytes."""
    return any(state == "01" and lp == port and rx > 0 for state, lp, _, _, rx in tcp_sockets())


class Faults:
    def __init__(self, args):
        self.args = args
        self.folder = tempfile.mkdtemp(prefix="ranvex-faults-")
        self.field1 = FieldDevice(free_port(), self.folder)
        self.field2 = FieldDevice(free_port(), self.folder)
        self.field1.regs = {1: [50, 0]}
        self.field2.regs = {1: [50, 0], 2: [50, 0, 0, 0] + list(range(10000, 10060))}
        self.mq = None
        self.collector = None
        self.data = {}       # device code -> Channel of its data
        self.alarms = None   # /websocket/alarm
        self.counter = 1000  # next p_cnt value; every bump is unique
        self.notes = []      # figures a passing step reports

    # ------------------------------------------------------------ helpers

    def mq_mode(self, mode):
        self.mq.proc.stdin.write("mode broker-a %s\n" % mode)
        self.mq.proc.stdin.flush()
        reply = self.mq.proc.stdout.readline().strip()
        check(reply == "OK broker-a " + mode, "queue peer mode %s: %r" % (mode, reply))

    def mark(self, ch):
        ch.pump()
        return len(ch.seen)

    def bump(self, field, device, timeout=30):
        """Writes a new p_cnt on the field device and waits for it on the device's data channel."""
        self.counter += 1
        value = self.counter
        ch = self.data[device]
        start = self.mark(ch)
        field.set(1 if device != DEV_3 else 2, 1, [value])
        ch.wait("%s p_cnt %d" % (device, value), lambda m: m.get("p_cnt") == str(value), timeout, start)
        return value

    def log_count(self, text):
        return self.collector.log_text().count(text)

    def no_crash(self):
        check(self.collector.proc.poll() is None, "ranvex exited with status %s" % self.collector.proc.returncode)
        report = self.collector.sanitizer_report()
        check(not report, "ranvex output reports a fault: %s" % report)
        log = self.collector.log_text()
        for word in CRASH_LOG:
            check(word not in log, "ranvex.log has %r: %s" % (word, log[log.find(word) - 200:][:600]))

    def ping(self, timeout=5):
        got = http_call("GET", "/ping", timeout=timeout)
        check(got == (200, "pong"), "/ping answered %s" % (got,))

    def carry_on(self):
        """The collector survived: alive, answering, collecting from both field devices."""
        self.no_crash()
        self.ping()
        self.bump(self.field1, DEV_1)
        self.bump(self.field2, DEV_2)
        self.no_crash()

    def upload(self, filename, content):
        return import_workbook(filename, content, timeout=60, finish_timeout=180)

    def configuration(self):
        pis = api("POST", "/pi/queryAll")["data"]
        devices = []
        for code in (PI_1, PI_2):
            devices += api("GET", "/device/queryByPi/" + code)["data"]
        points = api("POST", "/point/queryByModelOrDeviceCode", {"modelCode": MODEL})["data"]
        points += api("POST", "/point/queryByModelOrDeviceCode", {"deviceCode": DEV_3})["data"]
        return {"pis": pis, "devices": devices, "points": points}

    # ------------------------------------------------------------ set-up

    def step_setup(self):
        self.mq = MqPeer(self.args.peers, self.folder)
        self.field1.start()
        self.field2.start()
        self.collector = Collector(self.args.binary, self.folder)
        self.collector.start()
        api("POST", "/systemConfig/add", {"ccode": CCODE, "nameServers": self.mq.name_server, "retry": 1,
                                          "dataTopic": TOPIC}, want_message="新增系统配置成功")
        api("POST", "/pi/add", instance_body(PI_1, "bus one", self.field1.port), want_message="新增协议实例成功")
        api("POST", "/pi/add", instance_body(PI_2, "bus two", self.field2.port), want_message="新增协议实例成功")
        api("POST", "/deviceModel/add", {"name": "meter", "code": MODEL, "protocol": "modbus"},
            want_message="新增设备模型成功")
        for code, function, start, separately, use_alarm in MODEL_POINTS:
            api("POST", "/point/add", {"name": code, "code": code, "modelCode": MODEL, "function": function,
                                       "start": start, "length": 1, "dataType": 2, "readSeparately": separately,
                                       "useAlarm": use_alarm}, want_message="新增监测点成功")
        api("POST", "/alarmThreshold/add", {"modelCode": MODEL, "pointCode": "p_u16", "type": "1", "topLimit": 100,
                                            "bottomLimit": -1, "topLevel": "2", "bottomLevel": "3",
                                            "content": UPPER_CONTENT}, want_message="新增监测点成功")
        for d in DEVICES:
            api("POST", "/device/add", d, want_message="新增设备成功")
        for code, start in WIDE_POINTS:
            api("POST", "/point/add", {"name": code, "code": code, "deviceCode": DEV_3, "function": "03",
                                       "start": start, "length": 1, "dataType": 2}, want_message="新增监测点成功")
        for code in (DEV_1, DEV_2):
            self.data[code] = Channel("/websocket/device/" + code)
        self.alarms = Channel("/websocket/alarm")
        for code in (PI_1, PI_2):
            api("POST", "/pi/start", {"protocol": "modbus", "code": code}, want_message="启动协议实例成功")
        for code in (DEV_1, DEV_2):
            self.data[code].wait("%s p_u16 50" % code, lambda m: m.get("p_u16") == "50", 30)
        wait_for("queue messages of both devices",
                 lambda: {p.get("deviceCode") for _, p, _ in self.mq.sends()} >= {DEV_1, DEV_2}, 30)
        self.carry_on()

    # ------------------------------------------------------------ faults

    def step_peer_killed(self):
        ch = self.data[DEV_1]
        alarm_start = self.mark(self.alarms)
        before = {r["id"] for r in alarm_rows(self.collector, "point_code='__STATE__'")}
        # the field device is held still until a request of a poll waits unread at its
        # socket, and killed then: the poll is cut between its request and its answer
        ch.wait("a message of dev-1", lambda m: True, 10, self.mark(ch))
        os.kill(self.field1.proc.pid, signal.SIGSTOP)
        deadline = time.monotonic() + 15
        while not pending_request(self.field1.port):
            check(time.monotonic() < deadline, "no request reached the stopped field device")
            time.sleep(0.005)
        self.field1.stop()  # SIGKILL

        def offline():
            r = alarm_rows(self.collector, "device_code=? AND point_code='__STATE__' AND state='0'", (DEV_1,))
            return [x for x in r if x["id"] not in before]
        rows = wait_for("dev-1's offline alarm in alarm.db", offline, 30)
        check(len(rows) == 1 and rows[0]["type"] == "device" and rows[0]["content"] == OFFLINE_CONTENT,
              "offline alarms: %s" % rows)
        self.alarms.wait("raising dev-1's offline alarm",
                         lambda a: alarm_matches(a, DEV_1, "__STATE__", "0", type="device"), 15, alarm_start)
        ch.wait("__STATE__ 0", lambda m: m.get("__STATE__") == "0", 15)
        # the other instance goes on collecting, the API answers
        self.bump(self.field2, DEV_2)
        self.ping()
        self.no_crash()

        start = self.mark(ch)
        self.field1.start()

        def recovered():
            r = alarm_rows(self.collector, "id=?", (rows[0]["id"],))
            return r and r[0]["state"] == "1" and r[0]["end_time"]
        wait_for("dev-1's offline alarm recovered in alarm.db", recovered, 30)
        self.alarms.wait("recovering dev-1's offline alarm",
                         lambda a: alarm_matches(a, DEV_1, "__STATE__", "1", type="device"), 15, alarm_start)
        ch.wait("__STATE__ 1", lambda m: m.get("__STATE__") == "1", 15, start)
        after = [x for x in alarm_rows(self.collector, "point_code='__STATE__'") if x["id"] not in before]
        check(len(after) == 1, "offline alarm rows after the recovery: %s" % after)
        self.carry_on()

    def step_broker_silent(self):
        failed = "推送数据到MQ发生异常"
        failures = self.log_count(failed)
        self.mq_mode("silent")
        try:
            # sends wait out their time-out, while collection and the live channel go on
            self.bump(self.field1, DEV_1, timeout=60)
            wait_for("a send to the silent broker to fail", lambda: self.log_count(failed) > failures, 60)
            # the API is asked again and again until two more sends have timed out meanwhile
            failures = self.log_count(failed)
            deadline = time.monotonic() + 60
            answers = 0
            while self.log_count(failed) < failures + 2:
                check(time.monotonic() < deadline, "no send to the silent broker failed within 60 s")
                for method, path in (("GET", "/ping"), ("POST", "/pi/queryAll"), ("GET", "/device/queryByPi/" + PI_1)):
                    try:
                        status, text = http_call(method, path, timeout=2.5)
                    except socket.timeout:
                        raise StepFailed("%s %s took more than 2.5 s while the broker was silent" % (method, path))
                    check(status == 200, "%s %s: %d %s" % (method, path, status, text[:200]))
                    answers += 1
                time.sleep(0.2)
            self.notes.append("%d prompt answers while sends timed out" % answers)
            lines = [l for l in self.collector.log_text().splitlines() if failed in l]
            # written to the silent broker and never answered: reported as a message it may have
            check("no answer in time; may be stored" in lines[-1] and "no answer, may be stored" in lines[-1],
                  "queue send failure: %s" % lines[-1])
            # saving the system configuration replaces the producer while its sends wait
            sc = api("GET", "/systemConfig/query")["data"]
            started = time.monotonic()
            try:
                status, text = http_call("POST", "/systemConfig/update", sc, timeout=2.5)
            except socket.timeout:
                raise StepFailed("the system configuration update took more than 2.5 s while the broker was silent")
            check(status == 200 and json.loads(text).get("message") == "更新系统配置成功",
                  "system configuration update: %s" % text[:300])
            self.notes.append("config update %.2fs" % (time.monotonic() - started))
            self.bump(self.field2, DEV_2, timeout=60)
            self.ping()
        finally:
            self.mq_mode("ok")
        # the broker answers again: fresh values reach the queue
        value = self.bump(self.field1, DEV_1, timeout=60)

        def delivered():
            return [b for _, p, b in self.mq.sends()
                    if p.get("deviceCode") == DEV_1 and json.loads(b).get("p_cnt") == str(value)]
        wait_for("dev-1's p_cnt %d on the queue" % value, delivered, 60)
        self.carry_on()

    LOCKER = r"""
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)
con.execute("BEGIN EXCLUSIVE")
print("LOCKED", flush=True)
sys.stdin.readline()
con.execute("COMMIT")
print("FREE", flush=True)
"""

    def step_alarm_db_locked(self):
        failed = "插入设备中点位的告警到数据库中发生异常"
        failures = self.log_count(failed)
        alarm_start = self.mark(self.alarms)
        ch2 = self.data[DEV_2]
        before = {r["id"] for r in alarm_rows(self.collector)}
        locker = subprocess.Popen([PY, "-c", self.LOCKER, self.collector.db_path("alarm")], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        try:
            check(locker.stdout.readline().strip() == "LOCKED", "the alarm database could not be locked")
            locked_at = time.monotonic()
            start = self.mark(ch2)
            self.field2.set(1, 0, [150])  # above dev-2's upper limit
            ch2.wait("dev-2 p_u16 150", lambda m: m.get("p_u16") == "150", 10, start)
            seen_after = time.monotonic() - locked_at
            # the other instance collects while dev-2's alarm waits on the store
            self.bump(self.field1, DEV_1)
            self.ping()
            left = locked_at + 6 - time.monotonic()
            if left > 0:
                time.sleep(left)  # the lock lasts 6 s
            self.alarms.pump()
            early = [a for a in self.alarms.seen[alarm_start:] if alarm_matches(a, DEV_2, "p_u16", "0")]
            check(not early, "an alarm reached the live channel before it was stored: %s" % early)
            locker.stdin.write("go\n")
            locker.stdin.flush()
            check(locker.stdout.readline().strip() == "FREE", "the lock was not released")
        finally:
            if locker.poll() is None:
                locker.kill()
            locker.wait()

        def stored():
            return [r for r in alarm_rows(self.collector, "device_code=? AND point_code='p_u16'", (DEV_2,))
                    if r["id"] not in before]
        rows = wait_for("dev-2's p_u16 alarm in alarm.db after the lock", stored, 30)
        a = self.alarms.wait("raising dev-2's p_u16",
                             lambda a: alarm_matches(a, DEV_2, "p_u16", "0", value="150"), 15, alarm_start)
        check(a.get("id") == rows[0]["id"], "live alarm %s, stored %s" % (a, rows[0]))
        if seen_after < 0.9:
            # its first insert began within 0.9 s of the 6 s lock, so it gave up (5 s) under the lock
            check(self.log_count(failed) > failures, "the failed insert under the lock was not logged")
        self.notes.append("value seen %.2fs into the lock, %d failed insert(s) logged"
                          % (seen_after, self.log_count(failed) - failures))
        start = self.mark(ch2)
        self.field2.set(1, 0, [50])
        ch2.wait("dev-2 p_u16 50", lambda m: m.get("p_u16") == "50", 15, start)

        def recovered():
            r = stored()
            return r if r and all(x["state"] == "1" for x in r) else None
        rows = wait_for("dev-2's p_u16 alarm recovered", recovered, 30)
        self.alarms.wait("recovering dev-2's p_u16", lambda a: alarm_matches(a, DEV_2, "p_u16", "1"), 15, alarm_start)
        raised = [a for a in self.alarms.seen[alarm_start:] if alarm_matches(a, DEV_2, "p_u16", "0")]
        check(len(rows) == 1 and len(raised) == 1, "one alarm raised: rows %s, live %s" % (rows, raised))
        self.carry_on()

    def step_ws_stalled_client(self):
        healthy = Channel("/websocket/device/" + DEV_3)
        self.data[DEV_3] = healthy
        healthy.wait("a push of dev-3", lambda m: "x_wide_point_00" in m, 15)
        # a client with a small window that never reads after the handshake
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
        s.settimeout(10)
        try:
            s.connect(("127.0.0.1", HTTP_PORT))
            s.sendall(("GET /websocket/device/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                       "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       "Sec-WebSocket-Version: 13\r\n\r\n" % DEV_3).encode())
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(1)
                check(chunk, "the stalled client's handshake was cut: %r" % head)
                head += chunk
            check(b" 101 " in head.split(b"\r\n")[0] + b" ", "no upgrade: %r" % head[:100])
            port = s.getsockname()[1]
            stalled_at = time.monotonic()
            # the healthy client keeps receiving until the server gives the stalled one up
            deadline = time.monotonic() + 120
            last = time.monotonic()
            longest = 0.0
            most_queued = 0
            while True:
                conn = tcp_connection(HTTP_PORT, port)
                if conn is None or conn[0] != "01":
                    break
                most_queued = max(most_queued, conn[1])
                check(time.monotonic() < deadline, "the stalled client is still connected after 120 s "
                                                   "(%d bytes queued for it)" % conn[1])
                if healthy.client.next_message(time.monotonic() + 0.2) is not None:
                    now = time.monotonic()
                    longest = max(longest, now - last)
                    last = now
                    while healthy.client.next_message(time.monotonic() + 0.001) is not None:
                        pass
            check(most_queued > 0, "nothing was ever queued for the stalled client")
            self.notes.append("stalled client closed after %.1fs (%d bytes queued), longest gap of the healthy one %.2fs"
                              % (time.monotonic() - stalled_at, most_queued, longest))
            check(longest < 8, "the healthy client of dev-3 got nothing for %.1f s" % longest)
            # once the client reads again it gets what was sent, then the end of the connection
            s.settimeout(30)
            end = time.monotonic() + 60
            while True:
                check(time.monotonic() < end, "the stalled client's connection did not end")
                try:
                    if not s.recv(65536):
                        break
                except ConnectionResetError:
                    break
        finally:
            s.close()
        healthy.wait("a push of dev-3 after the stall", lambda m: "x_wide_point_00" in m, 15, self.mark(healthy))
        self.bump(self.field2, DEV_3)
        healthy.close()
        del self.data[DEV_3]
        self.carry_on()

    def step_parallel_api(self):
        alarm_start = self.mark(self.alarms)
        before = {r["id"] for r in alarm_rows(self.collector)}
        dev3 = [d for d in api("GET", "/device/queryByPi/" + PI_2)["data"] if d["code"] == DEV_3][0]
        point = api("POST", "/point/queryByModelOrDeviceCode", {"modelCode": MODEL})["data"][0]
        reads = [
            ("POST", "/pi/queryAll", None),
            ("GET", "/pi/query/%d" % api("POST", "/pi/queryAll")["data"][0]["id"], None),
            ("GET", "/device/queryByPi/" + PI_2, None),
            ("GET", "/device/query/%d" % dev3["id"], None),
            ("POST", "/point/queryByModelOrDeviceCode", {"deviceCode": DEV_3}),
            ("GET", "/point/query/%d" % point["id"], None),
            ("POST", "/alarmThreshold/queryByModelOrDeviceCode", {"modelCode": MODEL}),
            ("GET", "/alarm/queryByDevice/" + DEV_1, None),
            ("POST", "/alarm/queryByPage", {"page": {"pageNum": 1, "pageSize": 20}, "params": {}}),
            ("POST", "/deviceModel/queryByPage", {"page": {"pageNum": 1, "pageSize": 20}, "params": {}}),
            ("GET", "/systemConfig/query", None),
        ]
        toggles = {"raised": 0, "error": None}
        toggling = threading.Event()
        toggling.set()

        def toggle():
            # raises and recovers dev-1's p_u16 alarm, one after the other, while the requests run
            try:
                for _ in range(4):
                    self.field1.set(1, 0, [150])
                    wait_for("dev-1 p_u16 raised", lambda: alarm_rows(
                        self.collector, "device_code=? AND point_code='p_u16' AND state='0'", (DEV_1,)), 30)
                    toggles["raised"] += 1
                    self.field1.set(1, 0, [50])
                    wait_for("dev-1 p_u16 recovered", lambda: not alarm_rows(
                        self.collector, "device_code=? AND point_code='p_u16' AND state='0'", (DEV_1,)), 30)
            except Exception as e:  # reported by the step
                toggles["error"] = e
            finally:
                toggling.clear()

        toggler = threading.Thread(target=toggle, daemon=True)
        toggler.start()
        answers = []
        answers_lock = threading.Lock()
        models_added = 0
        rounds = 0
        prefix = "m-par-%x-" % random.getrandbits(32)
        written = []  # values written to dev-3's last register
        while rounds == 0 or (toggling.is_set() and rounds < 6):
            calls = []
            for i in range(200):
                if i % 10 == 9:
                    calls.append(("POST", "/deviceModel/add",
                                  {"name": "spare", "code": "%s%d-%d" % (prefix, rounds, i), "protocol": "modbus"}))
                elif i % 10 == 4:
                    calls.append(("POST", "/device/update", dev3))
                elif i % 10 == 6:
                    written.append(str(len(written) + 1))
                    calls.append(("POST", "/pi/writeData", [{"piCode": PI_2, "devices": [{
                        "deviceCode": DEV_3, "points": [{"pointCode": "x_wide_point_59", "value": written[-1]}]}]}]))
                else:
                    calls.append(reads[i % len(reads)])
            models_added += sum(1 for c in calls if c[1] == "/deviceModel/add")
            barrier = threading.Barrier(len(calls))

            def call(method, path, body):
                try:
                    barrier.wait(30)
                    status, text = http_call(method, path, body, timeout=60)
                    try:
                        code = json.loads(text).get("code")
                    except ValueError:
                        code = None
                    got = (method, path, status, code, text[:200])
                except Exception as e:  # every failure is an answer that is not 200
                    got = (method, path, None, None, "%s: %s" % (type(e).__name__, e))
                with answers_lock:
                    answers.append(got)
            threads = [threading.Thread(target=call, args=c) for c in calls]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            rounds += 1
        toggler.join(150)
        self.notes.append("%d rounds of 200 requests" % rounds)
        bad = [a for a in answers if a[2] != 200 or a[3] != 200]
        check(len(answers) == 200 * rounds, "%d answers to %d requests" % (len(answers), 200 * rounds))
        check(not bad, "%d of %d answers were not 200/200, e.g. %s" % (len(bad), len(answers), bad[:3]))
        if toggles["error"]:
            raise toggles["error"]
        wait_for("a written value in dev-3's last register",
                 lambda: str(self.field2.get(2, 63, 1)[0]) in written, 30)
        check(toggles["raised"] == 4, "only %d alarms were raised" % toggles["raised"])
        models = api("POST", "/deviceModel/queryByPage", {"page": {"pageNum": 1, "pageSize": 5000}, "params": {}})
        spare = [m for m in models["data"] if m["code"].startswith(prefix)]
        check(len(spare) == models_added, "%d models stored of %d added" % (len(spare), models_added))
        # no alarm lost: every raise and recovery is stored and went out once
        rows = [r for r in alarm_rows(self.collector, "device_code=? AND point_code='p_u16'", (DEV_1,))
                if r["id"] not in before]
        check(len(rows) == 4 and all(r["state"] == "1" for r in rows), "dev-1 p_u16 rows: %s" % rows)

        def live(state):
            return [a for a in self.alarms.seen[alarm_start:] if alarm_matches(a, DEV_1, "p_u16", state)]
        wait_for("four recoveries on the alarm channel", lambda: self.alarms.pump() or len(live("1")) >= 4, 15)
        check(sorted(a["id"] for a in live("0")) == sorted(r["id"] for r in rows),
              "live raises %s, stored %s" % ([a["id"] for a in live("0")], [r["id"] for r in rows]))
        check(len(live("1")) == 4, "live recoveries: %d" % len(live("1")))
        self.carry_on()

    def workbook(self, bad_rows):
        """The running configuration as a workbook, with rows that must be rejected."""
        import openpyxl
        cfg = self.configuration()
        rows = {name: [] for name in ("Modbus协议实例", "IEC04协议实例", "Snmp协议实例", "PowerBus协议实例",
                                      "设备模型", "设备", "监测点", "阈值")}
        for p in cfg["pis"]:
            rows["Modbus协议实例"].append([p["name"], p["code"], p["modType"], p["ip"], p["port"], "", "", "", "",
                                       str(p["period"]), str(p["timeout"]), str(p["retries"]), p["description"]])
        rows["设备模型"].append(["meter", MODEL, "modbus"])
        for d in cfg["devices"]:
            rows["设备"].append([d["piCode"], d["modelCode"], "", d["name"], d["code"], d["slaveId"],
                               str(d["readInterval"]), str(d["offlineRetryPeriod"]), str(d["offlineDurationCycle"]),
                               str(d["offlineAlarmDurationCycle"]), "1" if d["offlineAlarmFlag"] else "0",
                               d["offlineAlarmLevel"], d["offlineAlarmContent"], str(d["fastOfflineNum"]),
                               "TRUE" if d["pushToMq"] else "FALSE", str(d["pushType"]), str(d["pushPeriod"]),
                               str(d["continuePushPeriod"])])
        for p in cfg["points"]:
            rows["监测点"].append([p["name"], p["code"], p["deviceCode"], p["modelCode"], p["function"],
                                str(p["start"]), str(p["length"]), str(p["dataType"]), "", "",
                                "TRUE" if p["readSeparately"] else "FALSE", "", "", "", "", "FALSE", "", "", "",
                                "TRUE" if p["useAlarm"] else "FALSE"])
        for sheet, row in bad_rows:
            rows[sheet].append(row)
        def cell(text):
            # numbers and truth values as a user's workbook holds them, not as text
            if isinstance(text, str):
                if text in ("TRUE", "FALSE"):
                    return text == "TRUE"
                if text.isdigit() and (text == "0" or not text.startswith("0")):
                    return int(text)
            return text
        wb = openpyxl.Workbook()
        wb.remove(wb.active)
        for name, sheet_rows in rows.items():
            ws = wb.create_sheet(name)
            ws.append(["column %d" % i for i in range(1, 25)])
            for r in sheet_rows:
                ws.append([cell(c) for c in r])
        out = io.BytesIO()
        wb.save(out)
        return cfg, out.getvalue()

    def step_workbook_faults(self):
        cfg = self.configuration()
        junk_zip = io.BytesIO()
        with zipfile.ZipFile(junk_zip, "w") as z:
            z.writestr("readme.txt", "no sheets in here\n")
        cases = [
            ("not-a-zip.xlsx", b"this is not a workbook\n" * 100),
            ("no-sheets.xlsx", junk_zip.getvalue()),
            ("huge.xlsx", os.urandom(50 << 20)),
        ]
        for name, content in cases:
            rec = self.upload(name, content)
            check(rec["result"] == UNREADABLE, "%s: import result %r" % (name, rec["result"]))
            check(os.path.getsize(rec["filePath"]) == len(content), "%s: saved %d bytes of %d"
                  % (name, os.path.getsize(rec["filePath"]), len(content)))
            check(self.configuration() == cfg, "%s changed the configuration" % name)
            self.no_crash()
            self.ping()
        # a body above the upload limit is refused from its head, before it is read
        s = socket.create_connection(("127.0.0.1", HTTP_PORT), timeout=30)
        try:
            s.sendall(("POST /config/import HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                       "boundary=x\r\nContent-Length: %d\r\n\r\n--x\r\n" % (300 << 20)).encode())
            answer = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        finally:
            s.close()
        check(answer.startswith(b"HTTP/1.1 413 "), "a 300 MB upload was answered %r" % answer[:200])
        check(self.configuration() == cfg, "the refused upload changed the configuration")
        self.carry_on()

        # rows with wrong columns are rejected with their reasons, the good rows replace the
        # configuration by the same one and collection restarts
        bad = [
            ("Modbus协议实例", ["bus three", "pi-f3", "tcp", "127.0.0.1", "1502", "", "", "", "", "fast", "300"]),
            ("设备", ["Device 9", "dev-9", "9"]),                                    # too few cells
            ("设备", ["Device 8", "dev-8", PI_1, "", "", "8", "0", "0", "0", "0"]),  # shifted by two
            ("设备", [PI_1, "", "", "Device 7", "dev-7", "7", 2.5]),
            ("监测点", ["lost", "p_lost", "dev-none", "", "03", "0", "1", "2"]),
            ("阈值", ["7", "", MODEL, "p_u16", "never", "0", "0", "1", "1"]),
        ]
        before, book = self.workbook(bad)
        rec = self.upload("wrong-columns.xlsx", book)
        result = rec["result"]
        for reason in ("Excel配置文件中 Modbus协议实例 Sheet页的第4行数据采集周期配置错误!",
                       "Excel配置文件中 设备 Sheet页的第5行配置错误!",
                       "Excel配置文件中 设备 Sheet页的第6行设备模型使用方式配置错误!",
                       "Excel配置文件中 设备 Sheet页的第7行通信间隔配置错误!",
                       "Excel配置文件中 监测点 Sheet页的第%d行配置错误，未获取到点位的设备编码（dev-none）对应的设备信息!"
                       % (len(before["points"]) + 2),
                       "Excel配置文件中 阈值 Sheet页的第2行配置错误，告警类型只能为0、1、2、3中的一个!",
                       "配置导入已完成，并进行了采集任务的重启"):
            check(reason in result, "import result lacks %r: %r" % (reason, result))
        after = self.configuration()
        for key in ("pis", "devices", "points"):
            check(without_id(after[key]) == without_id(before[key]),
                  "%s after the import: %s, before %s" % (key, without_id(after[key]), without_id(before[key])))
        ths = api("POST", "/alarmThreshold/queryByModelOrDeviceCode", {"modelCode": MODEL})["data"]
        check(len(ths) == 1, "thresholds after the import: %s" % ths)
        self.carry_on()

    # ------------------------------------------------------------ running

    STEPS = ["setup", "peer_killed", "broker_silent", "alarm_db_locked", "ws_stalled_client", "parallel_api",
             "workbook_faults"]

    def run(self):
        failed = 0
        for name in self.STEPS:
            started = time.monotonic()
            self.notes = []
            if name != "setup" and failed and self.collector and self.collector.proc.poll() is not None:
                outcome, detail = "NOT RUN", "ranvex is not running"
            elif name != "setup" and getattr(self, "_setup_failed", False):
                outcome, detail = "NOT RUN", "needs setup"
            else:
                ok, detail = attempt(getattr(self, "step_" + name))
                if ok:
                    outcome, detail = "PASS", "; ".join(self.notes)
                else:
                    outcome = "FAIL"
                    if name == "setup":
                        self._setup_failed = True
            if outcome != "PASS":
                failed += 1
            print("[%-7s] %-20s %5.1fs %s" % (outcome, name, time.monotonic() - started, detail), flush=True)
        return failed

    def cleanup(self, failed):
        if self.collector and failed:
            print_error_lines(self.collector)
        for ch in list(self.data.values()) + [self.alarms]:
            if ch:
                ch.close()
        if self.collector:
            self.collector.kill()
        self.field1.stop()
        self.field2.stop()
        if self.mq:
            self.mq.stop()
        if self.args.keep:
            print("kept " + self.folder)
        else:
            shutil.rmtree(self.folder, ignore_errors=True)


def main():
    parser = suite_parser("Faults the collector must survive.")
    return run_suite(Faults, parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
