#!/usr/bin/python3
"""A name server and brokers speaking the RocketMQ remoting protocol, for tests.

Frame: 4-byte big-endian total length (of everything after it), 4-byte header
length whose high byte is the serialisation type (0 = JSON), the JSON header,
then the body. Header flag bit 0 marks an answer, bit 1 a oneway request.

Usage: peer.py CONFIG.json. CONFIG:
  record:  path of a file that receives one JSON line per frame received
  keys:    "quoted" or "unquoted" (how brokerAddrs keys are written, default unquoted)
  brokers: [{"name": str, "mode": "ok" | "error" | "silent" | "stored" | "halfframe" | "stall" | "vanish",
             "errorCode": int, "storedCode": int, "delayMs": int, "port": int (default: any free one),
             "readBytes": int, "readEveryMs": int, "lateConnect": bool, "socketBuffer": int,
             "receiveBuffer": int, "dropOnReset": bool}]
    readBytes, readEveryMs: each connection is read at most readBytes bytes every readEveryMs ms
               (a slow link; the receive buffer is kept small, so that the sender's writes wait for
               it); 0 or absent: as fast as the bytes come. Answers go out as soon as a frame is whole.
    socketBuffer: the receive buffer (SO_RCVBUF) of the accepted connections, in bytes; with
               readBytes and without this, 64 KB.
    receiveBuffer: a thread of each connection takes every byte that comes into a buffer of this
               many bytes (as a kernel with a large buffer does, or a proxy in front), and the
               broker reads its frames from that buffer, at its pace (readBytes, readEveryMs)
               and pauses; only a full buffer makes the sender wait. dropOnReset: what the
               buffer holds when the connection is reset is dropped; otherwise it is read first.
    lateConnect: the broker's listen queue is full from the start (a connection of the peer's own
               holds its one place, backlog 0), so connects to it are not answered: their SYNs are
               dropped and retried by the connecting side. A line "accept NAME" on standard input
               begins accepting; a connect then completes at its next SYN retransmission.
    stored:    messages are stored as in "ok", answered with storedCode (10, 11, 12: stored
               with that status)
    halfframe: the next connection that sends a message gets half of the answer frame, then
               nothing more on that connection; the broker then goes back to "ok", so later
               connections are served
    stall:     the same without the half frame: that connection stops answering
    vanish:    the next message is stored, and its connection closed before the answer is
               written; later messages are served as in "ok"
  topics:  {topic: [{"broker": str, "writeQueueNums": int, "perm": int}]}
  autoCreate: true: a broker that gets a message of a topic the name servers do not know
           creates it (on the queues of "TBW102"), and the name servers answer its route from then
           on; until then they answer 17 (topic not exist), as brokers that auto-create topics do
  nameServers: how many name servers to run (default 1)
  nameServerPorts: their ports (default: any free ones)
  nameServerDelayMs: the name servers write each answer this many milliseconds after the
           request came (as "delay" does for a broker)
A broker checks the properties of what it stores as brokers do: a single message whose
properties are longer than 32767 bytes is refused with 13; in a batch, the broker adds its own
properties (32 bytes) to each message and a message whose sum passes 32767 is answered as stored
but recorded with "dispatchable": false, since no consumer could read it.
Each connection a server accepts is recorded as {"server", "connected": true}. Each message a broker receives, alone (SEND_MESSAGE, code 10) or in a batch (SEND_BATCH_MESSAGE,
code 320: the second send header's short field names, the messages one after another in the
message encoding: total size, magic code, body CRC, flag, body length and body, a 16-bit
properties length and the properties), is also recorded as a line of its own:
  {"server", "message": true, "opaque", "batch", "index", "topic", "queueId", "body", "properties": {},
   "at": seconds since the epoch when it came}
Prints one line {"nameServers": [port...], "brokers": {name: port}} and serves
until standard input closes. While it runs, a line "mode NAME MODE" (one of the modes above) on
standard input switches a broker's mode; it is answered by "OK NAME MODE" (or "ERR ...").
A line "code NAME N" sets the broker's errorCode and storedCode to N, answered by "OK NAME code N".
A line "msgid ID" decodes a message's unique key as RocketMQ's tools read it, answered by
"OK {"ip": dotted, "pid": int, "time": epoch ms}": the time is the start of this month in local
time plus the key's span, or of last month when that would not be in the past.
A line "accept NAME" begins accepting on a lateConnect broker, answered by "OK NAME accepting".
A line "delay NAME MS" makes the broker write each answer MS milliseconds after the
request came (0: at once); answers of one connection keep their order and the requests
behind a delayed one are read meanwhile. Answered by "OK NAME delay MS".
A line "pause NAME MS" makes the broker read nothing for MS ms from now, on every connection
(with receiveBuffer, the buffer still takes what comes). Answered by "OK NAME pause MS".
Each connection's end is recorded as {"server", "closed": true}, after every frame it carried.
"""

import json
import socket
import socketserver
import struct
import sys
import threading
import time
from collections import deque

BROKER_MODES = ("ok", "error", "silent", "stored", "halfframe", "stall", "vanish")
RECORD_LOCK = threading.Lock()
RECORD_FILE = None


def record(entry):
    with RECORD_LOCK:
        RECORD_FILE.write(json.dumps(entry) + "\n")
        RECORD_FILE.flush()


class Pace:
    """How fast one broker reads its connections: at most `size` bytes each `every` seconds."""

    def __init__(self, size=0, every=0.0):
        self.size = size
        self.every = every


class Gate:
    """A broker's pauses: reads wait while one lasts."""

    def __init__(self):
        self.lock = threading.Lock()
        self.until = 0.0  # monotonic time the pause ends; guarded by lock

    def pause(self, seconds):
        with self.lock:
            self.until = time.monotonic() + seconds

    def wait(self):
        while True:
            with self.lock:
                left = self.until - time.monotonic()
            if left <= 0:
                return
            time.sleep(min(left, 0.05))


class Buffered:
    """Takes every byte of a connection into a buffer of `size` bytes on a thread of its own;
    recv reads from that buffer."""

    def __init__(self, sock, size, drop_on_reset):
        self.sock = sock
        self.size = size
        self.drop_on_reset = drop_on_reset
        self.cv = threading.Condition()
        self.buf = bytearray()  # guarded by cv
        self.ended = False  # guarded by cv: the connection ended (the buffer may still hold bytes)
        threading.Thread(target=self.fill, daemon=True).start()

    def fill(self):
        while True:
            with self.cv:
                while len(self.buf) >= self.size:
                    self.cv.wait()
            try:
                data = self.sock.recv(65536)
                reset = False
            except OSError:
                data, reset = b"", True
            with self.cv:
                if not data:
                    self.ended = True
                    if reset and self.drop_on_reset:
                        self.buf.clear()
                    self.cv.notify_all()
                    return
                self.buf += data
                self.cv.notify_all()

    def recv(self, n):
        with self.cv:
            while not self.buf and not self.ended:
                self.cv.wait()
            out = bytes(self.buf[:n])
            del self.buf[:n]
            self.cv.notify_all()
            return out


def read_exact(sock, n, pace=None, gate=None):
    buf = b""
    while len(buf) < n:
        if gate is not None:
            gate.wait()
        want = n - len(buf)
        slow = pace is not None and pace.size > 0 and pace.every > 0
        if slow:
            want = min(want, pace.size)
        chunk = sock.recv(want)
        if not chunk:
            return None
        buf += chunk
        if slow:
            time.sleep(pace.every * len(chunk) / pace.size)
    return buf


def read_frame(sock, pace=None, gate=None):
    head = read_exact(sock, 4, pace, gate)
    if head is None:
        return None
    (total,) = struct.unpack(">I", head)
    rest = read_exact(sock, total, pace, gate)
    if rest is None or total < 4:
        return None
    (word,) = struct.unpack(">I", rest[:4])
    ser_type = word >> 24
    header_len = word & 0xFFFFFF
    if ser_type != 0:
        raise ValueError("serialisation type %d, want JSON" % ser_type)
    if header_len > total - 4:
        raise ValueError("header length beyond frame")
    header = json.loads(rest[4:4 + header_len].decode("utf-8"))
    body = rest[4 + header_len:]
    return header, body


def write_frame(sock, header, body=b""):
    h = header if isinstance(header, bytes) else json.dumps(header).encode("utf-8")
    sock.sendall(struct.pack(">II", 4 + len(h) + len(body), len(h)) + h + body)


def properties_of(text):
    props = {}
    for part in text.split("\x02"):
        if part:
            name, sep, value = part.partition("\x01")
            if not sep:
                raise ValueError("property without a value separator")
            props[name] = value
    return props


def batch_messages(body):
    """The (body, properties text) of each message of a batch body."""
    out = []
    at = 0
    while at < len(body):
        if len(body) - at < 20:
            raise ValueError("batch entry header cut short")
        total, _magic, _crc, _flag, body_len = struct.unpack(">IIIII", body[at:at + 20])
        if body_len > len(body) - at - 22:
            raise ValueError("batch entry body beyond the batch")
        (props_len,) = struct.unpack(">H", body[at + 20 + body_len:at + 22 + body_len])
        if total != 22 + body_len + props_len or total > len(body) - at:
            raise ValueError("batch entry size %d does not match its parts" % total)
        out.append((body[at + 20:at + 20 + body_len], body[at + 22 + body_len:at + total].decode("utf-8")))
        at += total
    return out


MAX_PROPERTIES = 32767
BROKER_PROPERTIES = 32  # what a broker adds to each message of a batch before it stores it


def record_messages(role, header, body):
    """Records each message of a send apart and returns how many there were."""
    ext = header.get("extFields", {})
    if header.get("code") == 320:
        if ext.get("m") != "true":
            raise ValueError("batch send without batch=true")
        topic, queue, parts = ext.get("b"), ext.get("e"), batch_messages(body)
        if not parts:
            raise ValueError("empty batch")
    else:
        topic, queue, parts = ext.get("topic"), ext.get("queueId"), [(body, ext.get("properties", ""))]
    batch = header.get("code") == 320
    if not batch and len(parts[0][1].encode("utf-8")) > MAX_PROPERTIES:
        raise PropertiesTooLong("the message properties length is too long")
    at = time.time()
    for i, (msg_body, props) in enumerate(parts):
        stored_len = len(props.encode("utf-8")) + (BROKER_PROPERTIES if batch else 0)
        record({"at": at, "server": role, "message": True, "opaque": header.get("opaque"), "batch": batch,
                "index": i, "topic": topic, "queueId": queue, "body": msg_body.decode("utf-8", "replace"),
                "properties": properties_of(props), "dispatchable": stored_len <= MAX_PROPERTIES})
    return len(parts)


class PropertiesTooLong(Exception):
    pass


def answer(sock, request, code, ext=None, body=b"", remark=None):
    if request.get("flag", 0) & 2:
        return  # oneway: never answered
    header = {"code": code, "flag": 1, "language": "JAVA", "opaque": request.get("opaque", 0),
              "serializeTypeCurrentRPC": "JSON", "version": 401}
    if remark is not None:
        header["remark"] = remark
    if ext is not None:
        header["extFields"] = ext
    write_frame(sock, header, body)


class Outbox:
    """Writes the answers of one connection in order, each when it is due."""

    def __init__(self, sock):
        self.sock = sock
        self.delay = 0.0  # seconds added to the next answers; set by the serving function
        self.cv = threading.Condition()
        self.items = deque()  # (due, bytes); guarded by cv
        self.closed = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def sendall(self, data):
        with self.cv:
            self.items.append((time.monotonic() + self.delay, data))
            self.cv.notify()

    def run(self):
        while True:
            with self.cv:
                while not self.items and not self.closed:
                    self.cv.wait()
                if self.closed:
                    return
                due, data = self.items[0]
                left = due - time.monotonic()
                if left > 0:
                    self.cv.wait(left)
                    continue
                self.items.popleft()
            try:
                self.sock.sendall(data)
            except OSError:
                return

    def close(self):
        with self.cv:
            self.closed = True
            self.cv.notify()


class Peer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    receive_buffer = 0  # SO_RCVBUF of the accepted connections; 0: the system's
    filler_port = None  # local port of the peer's own connection that fills the listen queue

    def server_bind(self):
        if self.receive_buffer:
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.receive_buffer)
            # Segments of a real link, not of loopback (64 KB): with those the window would only
            # reopen in steps of 64 KB, at the sender's persist timer, in stalls of seconds.
            self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1460)
        socketserver.TCPServer.server_bind(self)


class LatePeer(Peer):
    request_queue_size = 0  # one connection fills the listen queue


def make_handler(role, serve, outbox=False, pace=None, gate=None, buffered=None):
    """buffered: (size, drop on reset) of a buffer that takes every byte, or None."""
    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            if self.client_address[1] == getattr(self.server, "filler_port", None):
                return  # the peer's own connection that held the listen queue
            record({"server": role, "connected": True})
            out = Outbox(self.request) if outbox else self.request
            source = Buffered(self.request, *buffered) if buffered else self.request
            try:
                self.serve_frames(out, source)
            finally:
                if outbox:
                    out.close()
                record({"server": role, "closed": True})

        def serve_frames(self, out, source):
            while True:
                try:
                    frame = read_frame(source, pace, gate)
                except (ValueError, UnicodeDecodeError) as e:
                    record({"server": role, "malformed": str(e)})
                    return
                except OSError:
                    return
                if frame is None:
                    return
                header, body = frame
                record({"server": role, "code": header.get("code"), "flag": header.get("flag"),
                        "opaque": header.get("opaque"), "language": header.get("language"),
                        "extFields": header.get("extFields", {}),
                        "body": body.decode("utf-8", "replace"), "bodyHex": body.hex()})
                try:
                    serve(out, header, body)
                except OSError:
                    return
    return Handler


def route_json(queues, broker_ports, quoted):
    names = sorted({q["broker"] for q in queues})
    datas = []
    for name in names:
        addr = json.dumps("127.0.0.1:%d" % broker_ports[name])
        key = '"0"' if quoted else "0"
        # a slave entry that nobody must send to
        slave = '"1"' if quoted else "1"
        datas.append('{"brokerAddrs":{%s:%s,%s:"127.0.0.1:1"},"brokerName":%s,"cluster":"DefaultCluster"}'
                     % (key, addr, slave, json.dumps(name)))
    qdatas = [json.dumps({"brokerName": q["broker"], "perm": q.get("perm", 6), "readQueueNums": q.get("writeQueueNums", 4),
                          "topicSysFlag": 0, "writeQueueNums": q.get("writeQueueNums", 4)}) for q in queues]
    return ('{"brokerDatas":[%s],"filterServerTable":{},"queueDatas":[%s]}'
            % (",".join(datas), ",".join(qdatas))).encode("utf-8")


class Capture:
    """Collects what would be written, to write part of it."""

    def __init__(self):
        self.data = b""

    def sendall(self, data):
        self.data += data


def month_start(year, month):
    return time.mktime((year, month, 1, 0, 0, 0, 0, 0, -1)) * 1000


def decode_msgid(text):
    raw = bytes.fromhex(text)
    if len(raw) != 16:
        raise ValueError("want 16 bytes, got %d" % len(raw))
    ip = ".".join(str(b) for b in raw[0:4])
    (pid,) = struct.unpack(">H", raw[4:6])
    (span,) = struct.unpack(">I", raw[10:14])
    now = time.time() * 1000
    lt = time.localtime()
    start = month_start(lt.tm_year, lt.tm_mon)
    if start + span >= now:
        start = month_start(lt.tm_year - 1, 12) if lt.tm_mon == 1 else month_start(lt.tm_year, lt.tm_mon - 1)
    return {"ip": ip, "pid": pid, "time": int(start + span)}


def main():
    global RECORD_FILE
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    RECORD_FILE = open(cfg["record"], "a")
    quoted = cfg.get("keys", "unquoted") == "quoted"
    topics = cfg.get("topics", {})
    topics_lock = threading.Lock()  # guards topics once the servers run
    auto_create = cfg.get("autoCreate", False)
    servers = []
    broker_ports = {}
    offsets = {}
    offsets_lock = threading.Lock()
    modes = {}  # broker name -> mode; guarded by modes_lock
    delays = {}  # broker name -> answer delay in seconds; guarded by modes_lock
    codes = {}  # broker name -> {"error": code, "stored": code}; guarded by modes_lock
    modes_lock = threading.Lock()
    late = {}  # broker name -> (server, filler connection), until "accept NAME"
    gates = {}  # broker name -> Gate

    for b in cfg.get("brokers", []):
        name, error_code = b["name"], b.get("errorCode", 1)
        modes[name] = b.get("mode", "ok")
        delays[name] = b.get("delayMs", 0) / 1000.0

        codes[name] = {"error": error_code, "stored": b.get("storedCode", 0)}

        def serve_broker(sock, header, body, name=name):
            if getattr(sock, "stuck", False):
                return  # this connection writes nothing any more
            with modes_lock:
                mode = modes[name]
                sock.delay = delays[name]
                error_code, stored_code = codes[name]["error"], codes[name]["stored"]
                if mode in ("halfframe", "stall", "vanish") and header.get("code") in (10, 320):
                    modes[name] = "ok"  # only this connection gets stuck
                    sock.stuck = mode != "vanish"
            code = header.get("code")
            if code in (10, 320):
                try:
                    count = record_messages(name, header, body)
                except PropertiesTooLong as e:
                    record({"server": name, "refused": str(e)})
                    answer(sock, header, 13, remark=str(e))
                    return
                except (ValueError, UnicodeDecodeError, struct.error) as e:
                    record({"server": name, "malformed": str(e)})
                    answer(sock, header, 13, remark="bad batch: %s" % e)
                    return
                if mode in ("silent", "stall"):
                    return
                if mode == "vanish":
                    sock.sock.shutdown(socket.SHUT_RDWR)
                    return
                if mode == "error":
                    answer(sock, header, error_code, remark="refused by " + name)
                    return
                ext = header.get("extFields", {})
                queue = ext.get("queueId", ext.get("e", "0"))
                topic = ext.get("topic", ext.get("b"))
                with topics_lock:
                    if auto_create and topic not in topics and "TBW102" in topics:
                        topics[topic] = topics["TBW102"]
                with offsets_lock:
                    key = (name, ext.get("topic", ext.get("b")), queue)
                    offset = offsets.get(key, -1) + 1
                    offsets[key] = offset + count - 1
                # A batch is answered with its messages' ids joined by "," and the first offset.
                ids = ",".join("7F00000100002A9F%016X" % (offset + i) for i in range(count))
                out = Capture() if mode == "halfframe" else sock
                answer(out, header, stored_code if mode == "stored" else 0,
                       ext={"msgId": ids, "queueId": queue, "queueOffset": str(offset)})
                if mode == "halfframe":
                    sock.sendall(out.data[:len(out.data) // 2])
            elif code in (34, 35):
                if mode == "silent" and code == 34:
                    return
                answer(sock, header, 0)
            else:
                answer(sock, header, 3, remark="request code not supported")

        pace = Pace(b.get("readBytes", 0), b.get("readEveryMs", 0) / 1000.0)
        gates[name] = Gate()
        buffered = (b["receiveBuffer"], b.get("dropOnReset", False)) if b.get("receiveBuffer") else None
        server_class = LatePeer if b.get("lateConnect", False) else Peer
        server_class = type("BrokerServer", (server_class,),
                            {"receive_buffer": b.get("socketBuffer", 65536 if pace.size and not buffered else 0)})
        srv = server_class(("127.0.0.1", b.get("port", 0)),
                           make_handler(name, serve_broker, outbox=True, pace=pace, gate=gates[name], buffered=buffered))
        broker_ports[name] = srv.server_address[1]
        if b.get("lateConnect", False):
            filler = socket.create_connection(srv.server_address)
            srv.filler_port = filler.getsockname()[1]
            late[name] = (srv, filler)
        else:
            servers.append(srv)

    ns_delay = cfg.get("nameServerDelayMs", 0) / 1000.0

    def serve_name_server(sock, header, body):
        sock.delay = ns_delay
        if header.get("code") != 105:
            answer(sock, header, 3, remark="request code not supported")
            return
        topic = header.get("extFields", {}).get("topic")
        with topics_lock:
            queues = topics.get(topic)
        if queues is None:
            answer(sock, header, 17, remark="No topic route info in name server for the topic: %s" % topic)
            return
        answer(sock, header, 0, body=route_json(queues, broker_ports, quoted))

    ns_ports = []
    ns_fixed = cfg.get("nameServerPorts", [])
    for i in range(cfg.get("nameServers", len(ns_fixed) or 1)):
        port = ns_fixed[i] if i < len(ns_fixed) else 0
        srv = Peer(("127.0.0.1", port), make_handler("nameserver%d" % i, serve_name_server, outbox=True))
        ns_ports.append(srv.server_address[1])
        servers.append(srv)

    for srv in servers:
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(json.dumps({"nameServers": ns_ports, "brokers": broker_ports}), flush=True)
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if len(words) == 3 and words[0] == "mode" and words[1] in modes and words[2] in BROKER_MODES:
            with modes_lock:
                modes[words[1]] = words[2]
            reply = "OK %s %s" % (words[1], words[2])
        elif len(words) == 3 and words[0] == "code" and words[1] in codes and words[2].isdigit():
            with modes_lock:
                codes[words[1]] = {"error": int(words[2]), "stored": int(words[2])}
            reply = "OK %s code %s" % (words[1], words[2])
        elif len(words) == 2 and words[0] == "msgid":
            try:
                reply = "OK " + json.dumps(decode_msgid(words[1]))
            except ValueError as e:
                reply = "ERR " + str(e)
        elif len(words) == 2 and words[0] == "accept" and words[1] in late:
            srv, filler = late.pop(words[1])
            servers.append(srv)
            threading.Thread(target=srv.serve_forever, daemon=True).start()
            filler.close()
            reply = "OK %s accepting" % words[1]
        elif len(words) == 3 and words[0] == "pause" and words[1] in gates and words[2].isdigit():
            gates[words[1]].pause(int(words[2]) / 1000.0)
            reply = "OK %s pause %s" % (words[1], words[2])
        elif len(words) == 3 and words[0] == "delay" and words[1] in delays and words[2].isdigit():
            with modes_lock:
                delays[words[1]] = int(words[2]) / 1000.0
            reply = "OK %s delay %s" % (words[1], words[2])
        else:
            reply = "ERR unknown command: " + line.strip()
        try:
            print(reply, flush=True)
        except OSError:
            pass  # nobody reads the answers
    for srv in servers:
        srv.shutdown()
    for srv, filler in late.values():
        filler.close()


if __name__ == "__main__":
    main()
