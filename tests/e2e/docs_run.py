#!/usr/bin/python3
"""The operator documents, run against the real executable.

Every example of docs/API.md, then of docs/WORKBOOK.md, runs in document order as an operator
would type it (with curl, in a working folder of its own) against a collector started as
`make run` starts it (a fresh program root, scripts/config.yaml, ./ranvex), with a pymodbus
field device behind it; each answer is compared with the one written under the example, and
the live-channel frames shown are compared with those the channels receive.

What the documents keep to, so that this reads them exactly:
- an example is a ```sh block; the block right after it (```json or ```text) is its answer,
  and every example has one;
- a JSON answer is compared member by member: keys in their order, types and values exactly,
  except ids, times and the saved workbook's path, which are compared by their shape;
- a text answer is compared line by line; in the answers of /debug/pprof numbers are
  compared by their shape, and a line "…" stands for any further lines like the one before;
- an example whose path names a query is repeated (for a few seconds) until it answers as
  written, as an operator polls; every other example runs once;
- the ```json blocks of the sections in FRAME_SECTIONS are frames of a live channel, one a
  line, received in that order (other frames may come between them).

The test's own acts (opening the live channels, the field device's values, a workbook with a
repeated code) are tied to examples by HOOKS; an anchor that no longer matches fails the run.

Usage: docs_run.py --binary PATH --source DIR [--keep] [--print FILE]
  --print writes every answer as received to FILE, for writing the documents.
Exit status: 0 the documents hold, 1 they do not, 77 skipped (port 8820 is taken).
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))
from acceptance import (HTTP_PORT, PY, SKIP, Channel, StepFailed, check, owns_listener,  # noqa: E402
                        port_taken, wait_for)
from peer import missing_peer_fails  # noqa: E402

# Field device of the examples (its port is the one the examples name) and of the sample workbook.
FIELD_REGS = {1: [1000 + i for i in range(64)], 2: [1000 + i for i in range(64)]}
SAMPLE_PORT = 502
SAMPLE_REGS = {1: [0x4366, 0x8000, 52, 1], 2: [0, 0, 0, 0]}  # ua 230.5, ia 5.2, sw bit 1 set
DOCS = ("docs/API.md", "docs/WORKBOOK.md")
POLL_SECONDS = 20

# Sections whose ```json blocks are live frames, and the channels that must receive them.
FRAME_SECTIONS = {
    ("docs/API.md", "### GET /websocket/device/:deviceCode"): ["/websocket/device/d1"],
    ("docs/API.md", "### GET /websocket/alarm"): ["/websocket/alarm", "/websocket/alarm/d1"],
    ("docs/WORKBOOK.md", "## Bit points"): ["/websocket/device/mb-dev-1"],
}

SHAPES = {
    "time": re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)$"),
    "local": re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$"),
    "path": re.compile(r"^/.+/configExcel/config-\d{4}(-\d\d){5}(-\d+)?\.xlsx$"),
}
SHAPE_OF_KEY = {"startTime": "time", "endTime": "time", "createTime": "time", "__TIME__": "local",
                "filePath": "path"}
ZERO_TIME = "0001-01-01T00:00:00Z"


# ---------------------------------------------------------------- reading the documents

class Example:
    def __init__(self, doc, line, heading, command, lang, answer):
        self.doc, self.line, self.heading = doc, line, heading
        self.command, self.lang, self.answer = command, lang, answer

    def where(self):
        return "%s:%d (%s)" % (self.doc, self.line, self.heading)


def read_blocks(path):
    """(line number, heading, language, text) of every fenced block, in order."""
    out = []
    heading = ""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            heading = line.strip()
        elif line.startswith("```"):
            lang, start, body = line[3:].strip(), i + 1, []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            if i == len(lines):
                raise StepFailed("%s:%d: block not closed" % (path, start))
            out.append((start, heading, lang, "\n".join(body)))
        i += 1
    return out


def read_documents(source):
    """The examples and the frame blocks ({(doc, heading): [(line, text)]}) of the documents."""
    examples, frames = [], {}
    for doc in DOCS:
        blocks = read_blocks(os.path.join(source, doc))
        for n, (line, heading, lang, text) in enumerate(blocks):
            if (doc, heading) in FRAME_SECTIONS and lang == "json":
                frames.setdefault((doc, heading), []).append((line, text))
            if lang != "sh":
                continue
            nxt = blocks[n + 1] if n + 1 < len(blocks) else None
            if nxt is None or nxt[1] != heading or nxt[2] not in ("json", "text"):
                raise StepFailed("%s:%d: an example without its answer block" % (doc, line))
            examples.append(Example(doc, line, heading, text, nxt[2], nxt[3]))
    for key in FRAME_SECTIONS:
        if key not in frames:
            raise StepFailed("no frames shown under %s in %s" % (key[1], key[0]))
    return examples, frames


# ---------------------------------------------------------------- comparing

def compare_json(want, got, path="$"):
    """The first difference between the documented and the received value, or None."""
    key = path.rsplit(".", 1)[-1]
    if isinstance(want, str) and key in SHAPE_OF_KEY:
        if want == ZERO_TIME or not isinstance(got, str):
            return None if got == want else "%s: %r, want %r" % (path, got, want)
        shape = SHAPE_OF_KEY[key]
        ok = SHAPES[shape].match(got) and (shape != "time" or got != ZERO_TIME)
        return None if ok else "%s: %r is not a %s like %r" % (path, got, shape, want)
    if key == "id" and type(want) is int:
        return None if type(got) is int and got >= 0 else "%s: %r is not an id" % (path, got)
    if type(want) is not type(got):
        return "%s: %s %r, want %s %r" % (path, type(got).__name__, got, type(want).__name__, want)
    if isinstance(want, dict):
        if list(want) != list(got):
            return "%s: keys %s, want %s" % (path, list(got), list(want))
        for k in want:
            d = compare_json(want[k], got[k], path + "." + k)
            if d:
                return d
        return None
    if isinstance(want, list):
        if len(want) != len(got):
            return "%s: %d elements, want %d" % (path, len(got), len(want))
        for i, (w, g) in enumerate(zip(want, got)):
            d = compare_json(w, g, "%s[%d]" % (path, i))
            if d:
                return d
        return None
    return None if want == got else "%s: %r, want %r" % (path, got, want)


def figures_pattern(line):
    """A documented pprof line as a pattern: its numbers and thread states by their shape."""
    out = []
    for part in re.split(r"(\d+|[A-Z] \([a-z -]+\)$)", line):
        if part.isdigit():
            out.append(r"\d+")
        elif re.fullmatch(r"[A-Z] \([a-z -]+\)", part):
            out.append(r"[A-Z] \(.+\)")
        else:
            out.append(re.escape(part))
    return re.compile("^" + "".join(out) + "$")


def compare_text(want, got, figures):
    want_lines, got_lines = want.split("\n"), got.replace("\r\n", "\n").rstrip("\n").split("\n")
    g = 0
    for i, w in enumerate(want_lines):
        if w == "…":
            like = figures_pattern(want_lines[i - 1]) if figures else re.compile(re.escape(want_lines[i - 1]))
            while g < len(got_lines) and like.match(got_lines[g]):
                g += 1
            continue
        if g >= len(got_lines):
            return "line %d: missing, want %r" % (i + 1, w)
        ok = figures_pattern(w).match(got_lines[g]) if figures else got_lines[g] == w
        if not ok:
            return "line %d: %r, want %r" % (i + 1, got_lines[g], w)
        g += 1
    if g < len(got_lines):
        return "line %d: %r is more than documented" % (g + 1, got_lines[g])
    return None


def compare_answer(example, output):
    if example.lang == "text":
        return compare_text(example.answer, output, "/debug/pprof" in example.command)
    try:
        want = json.loads(example.answer)
    except ValueError as e:
        return "the documented answer is not JSON: %s" % e
    try:
        got = json.loads(output)
    except ValueError:
        return "the answer is not JSON: %r" % output[:300]
    return compare_json(want, got)


def frame_difference(want, got):
    """Data frames keep no key order; alarm frames (records of a device) do."""
    if "deviceCode" not in want:
        want = dict(sorted(want.items()))
        got = dict(sorted(got.items()))
    return compare_json(want, got)


def frames_hold(documented, seen):
    """The documented frames in order as a subsequence of those seen: None, or what is missing."""
    i = 0
    for n, want in enumerate(documented):
        while i < len(seen) and frame_difference(want, seen[i]) is not None:
            i += 1
        if i == len(seen):
            near = max(seen, key=lambda s: len(s.keys() & want.keys()), default=None)
            return "frame %d %s not received (%d frames; the nearest: %s)" % (
                n + 1, json.dumps(want, ensure_ascii=False), len(seen),
                frame_difference(want, near) if near is not None else "none")
        i += 1
    return None


# ---------------------------------------------------------------- the peers and the collector

class Field:
    """modbus_field.py on a fixed port of loopback, with values set through its input."""

    def __init__(self, port, regs, folder):
        units = json.dumps({str(u): r for u, r in regs.items()})
        self.err = open(os.path.join(folder, "field-%d.err" % port), "a")
        self.proc = subprocess.Popen([PY, os.path.join(HERE, "modbus_field.py"), str(port), units],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True)
        line = self.proc.stdout.readline()
        check(line.startswith("READY"), "field device on port %d did not start: %r" % (port, line))

    def set(self, unit, addr, *values):
        self.proc.stdin.write("set %d %d %s\n" % (unit, addr, " ".join(str(v) for v in values)))
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline().strip()
        check(reply == "OK", "field device set: %r" % reply)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


def can_bind(port, family=socket.AF_INET, host="127.0.0.1"):
    try:
        with socket.socket(family) as s:
            s.bind((host, port))
    except OSError:
        return False
    return True


class Collector:
    """./ranvex in a fresh program root with the shipped configuration, as `make run` starts it."""

    def __init__(self, binary, source, root):
        self.root = root
        os.makedirs(os.path.join(root, "web", "static"))
        try:
            os.link(binary, os.path.join(root, "ranvex"))  # the program root is the link's folder
        except OSError:
            shutil.copy2(binary, os.path.join(root, "ranvex"))
        shutil.copy(os.path.join(source, "scripts", "config.yaml"), os.path.join(root, "config.yaml"))
        env = {k: v for k, v in os.environ.items() if k not in ("TEMP", "TMP", "GVA_CONFIG")}
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.out = open(os.path.join(root, "stdout.txt"), "ab")
        self.proc = subprocess.Popen(["./ranvex"], cwd=root, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT)

        def up():
            if self.proc.poll() is not None:
                raise StepFailed("ranvex exited with status %s" % self.proc.returncode)
            return owns_listener(self.proc.pid, HTTP_PORT) and curl_ok("http://127.0.0.1:%d/ping" % HTTP_PORT)
        wait_for("the collector to answer /ping", up, 30)

    def output(self):
        with open(os.path.join(self.root, "stdout.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def curl_ok(url):
    return subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url],
                          capture_output=True, text=True).stdout == "200"


# ---------------------------------------------------------------- the run

class Run:
    def __init__(self, args):
        self.args = args
        self.source = os.path.abspath(args.source)
        self.folder = tempfile.mkdtemp(prefix="ranvex-docs-")
        self.work = os.path.join(self.folder, "work")
        os.makedirs(self.work)
        os.symlink(os.path.join(self.source, "scripts"), os.path.join(self.work, "scripts"))
        self.examples, self.frames = read_documents(self.source)
        self.channels = {}
        self.fields = []
        self.collector = None
        self.failures = []
        self.done = set()   # hooks that ran
        self.printed = []   # with --print: {doc, line, output} of every example

    # -- hooks: the test's own acts, tied to examples by an anchor in their command

    def channel(self, path):
        if path not in self.channels:
            self.channels[path] = Channel(path)
        return self.channels[path]

    def documented_frames(self, key):
        return [json.loads(line) for _, text in self.frames[key] for line in text.split("\n") if line.strip()]

    def wait_frames(self, key, channel, count=None, timeout=20):
        """Waits until the channel has received the section's frames (the first count of them)."""
        want = self.documented_frames(key)[:count]
        ch = self.channels[channel]

        def held():
            ch.pump(0.2)
            return frames_hold(want, ch.seen) is None
        try:
            wait_for("the frames shown under %s on %s" % (key[1], channel), held, timeout)
        except StepFailed:
            raise StepFailed("%s: %s" % (channel, frames_hold(want, ch.seen)))

    def open_alarm_channels(self):
        self.channel("/websocket/alarm")
        self.channel("/websocket/alarm/d1")

    def open_data_channel(self):
        # once the device has collected: its first alarm is raised in its first cycle
        alarms = self.channels["/websocket/alarm/d1"]
        alarms.wait("raised", lambda a: a.get("state") == "0", 20)
        self.channel("/websocket/device/d1")

    def data_before_write(self):
        # everything shown before the write's change push, then one more cycle: the instance
        # restarted by the examples before runs again
        self.wait_frames(("docs/API.md", "### GET /websocket/device/:deviceCode"), "/websocket/device/d1", -1)
        data = self.channels["/websocket/device/d1"]
        data.wait("a cycle-end push", lambda m: "__TIME__" in m, 20, start=len(data.seen))

    def data_after_write(self):
        # the change push comes with the next cycle, before the refresh of the examples after it
        self.wait_frames(("docs/API.md", "### GET /websocket/device/:deviceCode"), "/websocket/device/d1")

    def recover_alarm(self):
        # The deleted alarm is raised again while ua stays above its limit; then ua comes back.
        alarms = self.channels["/websocket/alarm/d1"]
        alarms.wait("raised again after its delete",
                    lambda a: a.get("state") == "0" and a.get("id") != alarms.seen[0].get("id"), 20)
        self.fields[0].set(1, 0, 500)
        key = ("docs/API.md", "### GET /websocket/alarm")
        for path in FRAME_SECTIONS[key]:
            self.wait_frames(key, path)

    def sample_bit_point(self):
        if not self.sample_field:
            print("[SKIP   ] the sample's Modbus device: port %d cannot be bound here" % SAMPLE_PORT)
            return
        self.channel("/websocket/device/mb-dev-1")
        self.wait_frames(("docs/WORKBOOK.md", "## Bit points"), "/websocket/device/mb-dev-1")

    HOOKS = [
        # (document, anchor in the command, "before" or "after", act)
        ("docs/API.md", r"/pi/add .*\"code\": \"mb1\"", "before", "open_alarm_channels"),
        ("docs/API.md", r"/pi/start ", "after", "open_data_channel"),
        ("docs/API.md", r"/pi/writeData .*\"value\": \"42\"", "before", "data_before_write"),
        ("docs/API.md", r"/pi/writeData .*\"value\": \"42\"", "after", "data_after_write"),
        ("docs/API.md", r"/config/import", "before", "recover_alarm"),
        ("docs/WORKBOOK.md", r"/config/queryRecord/", "after", "sample_bit_point"),
    ]

    def hooks(self, example, when):
        for i, (doc, anchor, at, act) in enumerate(self.HOOKS):
            if i in self.done or doc != example.doc or at != when or not re.search(anchor, example.command, re.S):
                continue
            self.done.add(i)
            getattr(self, act)()

    # -- examples

    def run_example(self, ex):
        if "[::1]" in ex.command and not can_bind(0, socket.AF_INET6, "::1"):
            print("[SKIP   ] %s: no IPv6 loopback here" % ex.where())
            return
        poll = re.search(r"8820/[A-Za-z]+/query", ex.command) is not None
        deadline = time.monotonic() + (POLL_SECONDS if poll else 0)
        while True:
            r = subprocess.run(["sh", "-c", ex.command], cwd=self.work, capture_output=True, text=True, timeout=60)
            diff = compare_answer(ex, r.stdout)
            if diff is None or time.monotonic() >= deadline:
                break
            time.sleep(0.2)
        if self.args.print:
            self.printed.append({"doc": ex.doc, "line": ex.line, "output": r.stdout})
        if diff is not None:
            detail = "%s: %s\n    command: %s\n    answer:  %s" % (ex.where(), diff, ex.command.replace("\n", " "),
                                                                   r.stdout.strip()[:800] + r.stderr.strip()[:300])
            self.failures.append(detail)
            print("[FAIL   ] " + detail, flush=True)

    def failed_save(self):
        """WORKBOOK.md's failed save: the sample with a device code twice keeps the stored configuration."""
        sys.path.insert(0, os.path.join(self.source, "scripts"))
        import importlib
        sample = importlib.import_module("sample-workbook")
        for name, _, rows in sample.SHEETS:
            if name == "设备":
                rows.append(list(rows[0]))
        book = os.path.join(self.work, "repeated-code.xlsx")
        sample.write(book)
        before = self.curl("-s", "-X", "POST", "http://127.0.0.1:8820/pi/queryAll")
        up = json.loads(self.curl("-s", "-F", "file=@" + book, "http://127.0.0.1:8820/config/import"))
        check(up.get("code") == 200, "upload of the workbook with a repeated code: %s" % up)

        def finished():
            rec = json.loads(self.curl("-s", "http://127.0.0.1:8820/config/queryRecord/%d" % up["data"]["id"]))
            return rec["data"] if rec["data"]["state"] == 1 else None
        rec = wait_for("the import with a repeated code to finish", finished, 60)
        want = [text for line, heading, lang, text in read_blocks(os.path.join(self.source, "docs/WORKBOOK.md"))
                if lang == "text" and "保存设备配置失败!" in text]
        check(len(want) == 1, "WORKBOOK.md shows no result of a failed save")
        diff = compare_text(want[0], rec["result"], False)
        check(diff is None, "result of the import with a repeated code: %s: %r" % (diff, rec["result"]))
        after = self.curl("-s", "-X", "POST", "http://127.0.0.1:8820/pi/queryAll")
        check(after == before, "a failed save changed the stored instances")

    def curl(self, *args):
        return subprocess.run(["curl"] + list(args), cwd=self.work, capture_output=True, text=True, timeout=60).stdout

    def run(self):
        port = int(re.search(r'"port": "(\d+)"', " ".join(e.command for e in self.examples)).group(1))
        self.fields.append(Field(port, FIELD_REGS, self.folder))
        self.sample_field = None
        if can_bind(SAMPLE_PORT):
            self.sample_field = Field(SAMPLE_PORT, SAMPLE_REGS, self.folder)
            self.fields.append(self.sample_field)
        self.collector = Collector(self.args.binary, self.source, os.path.join(self.folder, "root"))
        subprocess.run(["/usr/bin/python3", "scripts/sample-workbook.py", "sample-config.xlsx"], cwd=self.work,
                       check=True)
        for ex in self.examples:
            self.hooks(ex, "before")
            self.run_example(ex)
            self.hooks(ex, "after")
        for i, hook in enumerate(self.HOOKS):
            check(i in self.done, "no example of %s matches the hook %r" % (hook[0], hook[1]))
        key = ("docs/API.md", "### GET /websocket/device/:deviceCode")
        self.wait_frames(key, "/websocket/device/d1")
        self.failed_save()
        print("%d examples run" % len(self.examples))

    def cleanup(self):
        if self.args.print:
            with open(self.args.print, "w") as f:
                json.dump(self.printed, f, ensure_ascii=False, indent=1)
        for ch in self.channels.values():
            ch.close()
        if self.collector:
            self.collector.stop()
        for f in self.fields:
            f.stop()
        if self.args.keep:
            print("kept " + self.folder)
        else:
            shutil.rmtree(self.folder, ignore_errors=True)


SANITIZER_WORDS = ("AddressSanitizer", "UndefinedBehaviorSanitizer", "LeakSanitizer", "runtime error:")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--print", metavar="FILE", help="write every answer as received to FILE (JSON)")
    args = parser.parse_args()
    if port_taken(HTTP_PORT):
        print("SKIP: port %d is taken" % HTTP_PORT)
        return SKIP
    missing = [name for name, present in (
        ("curl", shutil.which("curl") is not None),
        ("pymodbus for " + PY, subprocess.run([PY, "-c", "import pymodbus"], capture_output=True).returncode == 0))
        if not present]
    if missing:
        print("%s: %s not installed" % ("FAIL" if missing_peer_fails() else "SKIP", ", ".join(missing)))
        return 1 if missing_peer_fails() else SKIP
    try:
        run = Run(args)
    except StepFailed as e:  # the documents do not keep to their conventions
        print("[FAIL   ] %s" % e)
        return 1
    try:
        run.run()
    except Exception as e:  # reported as the run's failure
        run.failures.append(str(e) if isinstance(e, StepFailed) else traceback.format_exc())
        print("[FAIL   ] " + run.failures[-1], flush=True)
    finally:
        output = run.collector.output() if run.collector else ""
        run.cleanup()
    at = min((output.find(w) for w in SANITIZER_WORDS if w in output), default=-1)
    if at >= 0:
        run.failures.append("the collector reports a fault:\n" + output[max(at - 200, 0):][:1500])
        print(run.failures[-1])
    print("%d failure(s)" % len(run.failures) if run.failures else "the documents hold")
    return 1 if run.failures else 0


if __name__ == "__main__":
    sys.exit(main())
