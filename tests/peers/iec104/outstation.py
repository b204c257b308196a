#!/usr/bin/python3
"""A test outstation (controlled station) for IEC 60870-5-104 links.

Listens on loopback, serves one connection at a time and behaves as the
scenario (a JSON object on the command line) says. Writes one line per event
to standard output, flushed:
    PORT <n>                    listening
    CONN <i>                    connection i accepted (from 0)
    RX <i> <hex>                a whole frame received on connection i
    TX <i> <hex>                a whole frame written on connection i
    GI <i> <ca>                 a station interrogation received for a common address
    CLOSED <i> <why>            connection i ended
Reads commands from standard input, one per line, applied to the current connection:
    spont <ca> <type> <ioa> <value>     one spontaneous object (cause 3)
    flood <ca> <units> <per_unit> <ioa0> short floats, cause 3, in units of per_unit objects
    close                               close the connection
    eoi                                 send an end of initialization

Scenario keys (a list under "connections" overrides them per connection; the
last entry holds for all later ones):
    startdt: "now" | "never" | seconds to wait before confirming
    eoi: end-of-initialization units after STARTDT con (0, 1, 2, ...)
    points: [{"ca", "type", "ioa", "value"}] answered to a station interrogation
            (activation confirmation, the objects with cause 20, activation termination)
    spont: the same, sent once with cause 3 after STARTDT con
    ack: "every" (S-frame after each I-frame), "never", "wrong" (N(R) beyond what was sent)
    answer: false: a station interrogation is logged and not answered
    testfr: answer TESTFR act (default true)
    stray: hex octets written before the first answer
    bad_ns: true: number the first I-frame one too high
    close_after: close after this many received frames
    cot_size, ca_size, ioa_size: field sizes (2, 2, 3)
    tls: {"cert": path, "key": path}
"""

import json
import socket
import ssl
import struct
import sys
import threading
import time

START = 0x68
U_STARTDT_ACT, U_STARTDT_CON = 0x07, 0x0B
U_STOPDT_ACT, U_STOPDT_CON = 0x13, 0x23
U_TESTFR_ACT, U_TESTFR_CON = 0x43, 0x83

out_lock = threading.Lock()


def emit(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Link:
    def __init__(self, sock, index, sc):
        self.sock = sock
        self.index = index
        self.sc = sc
        self.lock = threading.Lock()
        self.vs = 0  # send state variable
        self.vr = 0  # receive state variable
        self.active = False
        self.closed = False
        self.received = 0
        self.first_answer = True
        self.cot_size = sc.get("cot_size", 2)
        self.ca_size = sc.get("ca_size", 2)
        self.ioa_size = sc.get("ioa_size", 3)

    # ---- framing (APCI) ----
    def write(self, frame):
        with self.lock:
            if self.closed:
                return
            if self.first_answer and self.sc.get("stray"):
                self.sock.sendall(bytes.fromhex(self.sc["stray"]))
            self.first_answer = False
            try:
                self.sock.sendall(frame)
            except OSError:
                return
            emit("TX %d %s" % (self.index, frame.hex()))

    def u_frame(self, c1):
        self.write(bytes([START, 4, c1, 0, 0, 0]))

    def s_frame(self, nr):
        self.write(bytes([START, 4, 0x01, 0x00, (nr << 1) & 0xFF, (nr >> 7) & 0xFF]))

    def i_frame(self, asdu):
        with self.lock:
            ns = self.vs
            if self.sc.get("bad_ns") and ns == 0:
                ns = 1
            self.vs = (self.vs + 1) % 32768
            nr = self.vr
        apci = bytes([START, len(asdu) + 4, (ns << 1) & 0xFF, (ns >> 7) & 0xFF, (nr << 1) & 0xFF, (nr >> 7) & 0xFF])
        self.write(apci + asdu)

    # ---- data units (ASDU) ----
    def header(self, type_id, count, cause, ca, sequence=False):
        h = bytes([type_id, (count & 0x7F) | (0x80 if sequence else 0)])
        h += bytes([cause & 0x3F]) + (b"\x00" if self.cot_size == 2 else b"")
        h += ca.to_bytes(self.ca_size, "little") if self.ca_size == 2 else bytes([ca & 0xFF])
        return h

    def ioa(self, a):
        return a.to_bytes(self.ioa_size, "little")

    @staticmethod
    def element(type_id, value):
        if type_id == 1:  # single point, quality octet in the same octet
            return bytes([1 if value else 0])
        if type_id == 3:  # double point
            return bytes([int(value) & 3])
        if type_id == 9:  # normalized value + QDS
            return struct.pack("<hB", int(value), 0)
        if type_id == 11:  # scaled value + QDS
            return struct.pack("<hB", int(value), 0)
        if type_id == 13:  # short floating point + QDS
            return struct.pack("<fB", float(value), 0)
        if type_id == 21:  # normalized value without quality
            return struct.pack("<h", int(value))
        if type_id == 30:  # single point with CP56Time2a
            return bytes([1 if value else 0]) + cp56(time.time())
        raise ValueError("type %d" % type_id)

    def objects(self, points, cause):
        # One unit per common address and type, objects each with their address.
        groups = {}
        for p in points:
            groups.setdefault((p["ca"], p["type"]), []).append(p)
        for (ca, type_id), ps in groups.items():
            for start in range(0, len(ps), 20):
                chunk = ps[start:start + 20]
                body = b"".join(self.ioa(p["ioa"]) + self.element(type_id, p["value"]) for p in chunk)
                self.i_frame(self.header(type_id, len(chunk), cause, ca) + body)

    def end_of_init(self):
        self.i_frame(self.header(70, 1, 4, self.sc.get("eoi_ca", 1)) + self.ioa(0) + b"\x00")

    def flood(self, ca, units, per_unit, ioa0):
        value = 0.0
        for u in range(units):
            if self.closed:
                return
            body = self.ioa(ioa0)
            for i in range(per_unit):
                body += struct.pack("<fB", value + i, 0)
            value += 1
            # Sequence of short floats at consecutive addresses; the k window is
            # the controlling station's acknowledgements, awaited below.
            self.i_frame(self.header(13, per_unit, 3, ca, sequence=True) + body)
            while not self.closed and (self.vs - self.acked) % 32768 >= 12:
                time.sleep(0.0005)

    # ---- procedures ----
    def confirm_startdt(self):
        self.u_frame(U_STARTDT_CON)
        self.active = True
        for _ in range(int(self.sc.get("eoi", 1))):
            self.end_of_init()
        if self.sc.get("spont"):
            self.objects(self.sc["spont"], 3)

    def on_asdu(self, asdu):
        type_id = asdu[0]
        cause = asdu[2] & 0x3F
        off = 2 + self.cot_size
        ca = int.from_bytes(asdu[off:off + self.ca_size], "little")
        if type_id == 100 and cause == 6:
            emit("GI %d %d" % (self.index, ca))
            if not self.sc.get("answer", True):
                return
            rest = asdu[2:]
            con = bytes([asdu[0], asdu[1], 7]) + asdu[3:]
            self.i_frame(con)
            pts = [p for p in self.sc.get("points", []) if p["ca"] == ca]
            self.objects(pts, 20)
            self.i_frame(bytes([asdu[0], asdu[1], 10]) + asdu[3:])

    def on_frame(self, frame):
        emit("RX %d %s" % (self.index, frame.hex()))
        self.received += 1
        c1 = frame[2]
        if c1 & 0x01 == 0:
            ns = (frame[2] >> 1) | (frame[3] << 7)
            self.acked = (frame[4] >> 1) | (frame[5] << 7)
            self.vr = (ns + 1) % 32768
            ack = self.sc.get("ack", "every")
            if ack == "every":
                self.s_frame(self.vr)
            elif ack == "wrong":
                self.s_frame((self.vr + 5) % 32768)
            self.on_asdu(frame[6:])
        elif c1 & 0x03 == 0x01:
            self.acked = (frame[4] >> 1) | (frame[5] << 7)
        else:
            if c1 == U_STARTDT_ACT:
                when = self.sc.get("startdt", "now")
                if when == "now":
                    self.confirm_startdt()
                elif when != "never":
                    threading.Timer(float(when), self.confirm_startdt).start()
            elif c1 == U_STOPDT_ACT:
                self.active = False
                self.u_frame(U_STOPDT_CON)
            elif c1 == U_TESTFR_ACT and self.sc.get("testfr", True):
                self.u_frame(U_TESTFR_CON)
        if self.sc.get("close_after") and self.received >= int(self.sc["close_after"]):
            self.close("close_after")

    def close(self, why):
        with self.lock:
            if self.closed:
                return
            self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        emit("CLOSED %d %s" % (self.index, why))

    def serve(self):
        self.acked = 0
        buf = b""
        try:
            while not self.closed:
                data = self.sock.recv(4096)
                if not data:
                    break
                buf += data
                while len(buf) >= 2:
                    if buf[0] != START:
                        emit("JUNK %d %s" % (self.index, buf[:1].hex()))
                        buf = buf[1:]
                        continue
                    n = buf[1] + 2
                    if len(buf) < n:
                        break
                    frame, buf = buf[:n], buf[n:]
                    self.on_frame(frame)
        except OSError:
            pass
        self.close("eof")


def cp56(t):
    tm = time.gmtime(t)
    ms = tm.tm_sec * 1000 + int((t % 1) * 1000)
    wday = (tm.tm_wday + 1) % 7  # Python counts Monday as 0; the tag counts Sunday as 0
    return struct.pack("<HBBBBB", ms, tm.tm_min, tm.tm_hour, tm.tm_mday | (wday << 5), tm.tm_mon, tm.tm_year - 2000)


def main():
    scenario = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(scenario.get("port", 0))))
    listener.listen(8)
    context = None
    if scenario.get("tls"):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(scenario["tls"]["cert"], scenario["tls"]["key"])
    emit("PORT %d" % listener.getsockname()[1])

    current = {"link": None}

    def commands():
        for line in sys.stdin:
            words = line.split()
            link = current["link"]
            if not words or link is None:
                continue
            if words[0] == "spont":
                ca, type_id, ioa = int(words[1]), int(words[2]), int(words[3])
                value = float(words[4]) if type_id == 13 else int(words[4])
                link.objects([{"ca": ca, "type": type_id, "ioa": ioa, "value": value}], 3)
            elif words[0] == "flood":
                threading.Thread(target=link.flood, args=tuple(int(w) for w in words[1:5]), daemon=True).start()
            elif words[0] == "close":
                link.close("command")
            elif words[0] == "eoi":
                link.end_of_init()
            emit("DONE %s" % words[0])

    threading.Thread(target=commands, daemon=True).start()

    index = 0
    per_connection = scenario.get("connections", [])
    while True:
        sock, _ = listener.accept()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if context is not None:
            try:
                sock = context.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError) as e:
                emit("TLSFAIL %d %s" % (index, type(e).__name__))
                sock.close()
                index += 1
                continue
        sc = dict(scenario)
        if per_connection:
            sc.update(per_connection[min(index, len(per_connection) - 1)])
        link = Link(sock, index, sc)
        current["link"] = link
        emit("CONN %d" % index)
        link.serve()
        index += 1


if __name__ == "__main__":
    main()
