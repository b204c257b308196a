#!/usr/bin/python3
"""Telecom power equipment on a serial line, speaking the ASCII-hex frame
"~" VER ADR CID1 CID2 LENGTH INFO CHKSUM CR, answering one or more addresses.

The behaviour comes from a JSON file, read again whenever it changes:

  {"devices": {
     "1": {"silent": false,
           "commands": {
             "42":       {"info": "0102A0B0"},          # CID2 42, any INFO
             "44:01":    {"info": "FF", "rtn": "00"},   # CID2 44 with INFO 01
             "45:*":     {},                            # CID2 45, any INFO: RTN 00, no INFO
             "4F":       {"mode": "silent"}}}}}

An entry may set "rtn" (default "00"), "delay_ms" (pause before answering) and
"mode": "normal", "silent", "noise" (garbage before "~"), "wrong_address",
"wrong_version", "partial" (a few characters, no CR), "lower" (lower-case
checksums). A CID2 with no entry is answered with RTN 04; a request whose
checksums fail is answered with RTN 02 or 03; an address not listed is silent.

With --baud N the emulator keeps the pace of a real line at N baud, 10 bits a
character: before answering it waits out the request's transmission time and
then writes the answer one character at a time at that rate.

Every request is printed on standard output as "REQ <ADR> <CID1> <CID2> <INFO>"
(decimal ADR), every answer as "ANS <ADR> <CID2>", after "READY <port>".
"""

import argparse
import json
import os
import sys
import termios
import time
import tty


def lchksum(lenid):
    s = (lenid >> 8 & 0xF) + (lenid >> 4 & 0xF) + (lenid & 0xF)
    return (~s + 1) & 0xF


def chksum(text):
    return (~sum(text.encode("ascii")) + 1) & 0xFFFF


def frame(ver, adr, cid1, rtn, info, lower=False):
    lenid = len(info)
    body = "%s%02X%s%s%X%03X%s" % (ver, adr, cid1, rtn, lchksum(lenid), lenid, info)
    if lower:
        body = body[:8] + body[8].lower() + body[9:]
    tail = "%04X" % chksum(body)
    if lower:
        tail = tail.lower()
    return ("~" + body + tail + "\r").encode("ascii")


class Config:
    def __init__(self, path):
        self.path = path
        self.mtime = None
        self.data = {"devices": {}}

    def get(self):
        try:
            m = os.stat(self.path).st_mtime_ns
            if m != self.mtime:
                with open(self.path, encoding="utf-8") as f:
                    self.data = json.load(f)
                self.mtime = m
        except (OSError, ValueError):
            pass
        return self.data


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


BAUD = 0


def send(fd, data):
    if BAUD <= 0:
        os.write(fd, data)
        return
    start = time.monotonic()
    per = 10.0 / BAUD
    for i in range(len(data)):
        delay = start + (i + 1) * per - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        os.write(fd, data[i:i + 1])


def answer(fd, cfg, text):
    """text: the characters after "~" up to (not including) CR."""
    if len(text) < 16:
        return
    ver, adr_t, cid1, cid2 = text[0:2], text[2:4], text[4:6], text[6:8]
    try:
        adr = int(adr_t, 16)
        lenid = int(text[9:12], 16)
    except ValueError:
        return
    info = text[12:12 + lenid]
    say("REQ %d %s %s %s" % (adr, cid1, cid2, info))
    if BAUD > 0:  # the request's own time on the line ("~", the characters, CR)
        time.sleep((len(text) + 2) * 10.0 / BAUD)
    dev = cfg.get().get("devices", {}).get(str(adr))
    if dev is None or dev.get("silent"):
        return
    if int(text[8], 16) != lchksum(lenid):
        send(fd, frame(ver, adr, cid1, "03", ""))
        return
    if len(text) != 16 + lenid or int(text[12 + lenid:], 16) != chksum(text[:12 + lenid]):
        send(fd, frame(ver, adr, cid1, "02", ""))
        return
    cmds = dev.get("commands", {})
    entry = cmds.get(cid2 + ":" + info, cmds.get(cid2 + ":*", cmds.get(cid2)))
    if entry is None:
        send(fd, frame(ver, adr, cid1, "04", ""))
        say("ANS %d 04" % adr)
        return
    mode = entry.get("mode", "normal")
    if entry.get("delay_ms"):
        time.sleep(entry["delay_ms"] / 1000.0)
    rtn = entry.get("rtn", "00")
    data = entry.get("info", "")
    if mode == "silent":
        return
    if mode == "partial":
        send(fd, ("~" + ver + adr_t).encode("ascii"))
        return
    out = frame(ver if mode != "wrong_version" else "%02X" % ((int(ver, 16) + 1) & 0xFF),
                adr if mode != "wrong_address" else (adr + 1) & 0xFF,
                cid1, rtn, data, lower=(mode == "lower"))
    if mode == "noise":
        out = b"\x00\xff#noise\r\n" + out
    send(fd, out)
    say("ANS %d %s" % (adr, rtn))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", required=True)
    ap.add_argument("--config", required=True)
    ap.add_argument("--baud", type=int, default=0)
    args = ap.parse_args()
    global BAUD
    BAUD = args.baud
    fd = os.open(args.port, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    attrs = termios.tcgetattr(fd)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(fd, termios.TCSANOW, attrs)
    cfg = Config(args.config)
    cfg.get()
    say("READY " + args.port)
    buf = b""
    started = False
    while True:
        try:
            b = os.read(fd, 1)
        except OSError:  # the line went away
            return
        if not b:
            time.sleep(0.01)
            continue
        if b == b"~":
            started, buf = True, b""
            continue
        if not started:
            continue
        if b == b"\r":
            started = False
            try:
                answer(fd, cfg, buf.decode("ascii"))
            except (UnicodeDecodeError, ValueError):
                pass
            except OSError:
                return
            continue
        buf += b


if __name__ == "__main__":
    main()
