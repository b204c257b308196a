"""A minimal WebSocket client (RFC 6455) on the standard library, for tests.

Text frames from the server land on a queue, read by a thread of their own; pings are
answered, a close frame or a dropped connection ends the reader.
"""
import base64
import hashlib
import os
import queue
import socket
import struct
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class HandshakeError(Exception):
    pass


class WsClient:
    def __init__(self, host, port, path, timeout=5.0):
        self.messages = queue.Queue()
        self.closed = threading.Event()
        self._send_lock = threading.Lock()
        self._sock = socket.create_connection((host, port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        request = ("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: http://e2e.example\r\n\r\n"
                   % (path, host, port, key))
        self._sock.sendall(request.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self._sock.recv(1)
            if not chunk:
                raise HandshakeError("connection closed during the handshake: %r" % head)
            head += chunk
        lines = head.decode("latin-1").split("\r\n")
        if " 101 " not in lines[0] + " ":
            raise HandshakeError("no upgrade: %s" % lines[0])
        headers = {l.split(":", 1)[0].strip().lower(): l.split(":", 1)[1].strip() for l in lines[1:] if ":" in l}
        want = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        if headers.get("sec-websocket-accept") != want:
            raise HandshakeError("bad Sec-WebSocket-Accept: %r" % headers.get("sec-websocket-accept"))
        self._sock.settimeout(None)
        self._reader = threading.Thread(target=self._read_loop, daemon=True)
        self._reader.start()

    def _recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self._sock.recv(n - len(buf))
            if not chunk:
                raise ConnectionError("closed")
            buf += chunk
        return buf

    def _read_frame(self):
        b0, b1 = self._recv_exact(2)
        opcode, fin = b0 & 0x0F, b0 & 0x80
        if b1 & 0x80:
            raise ConnectionError("server frame is masked")
        length = b1 & 0x7F
        if length == 126:
            (length,) = struct.unpack(">H", self._recv_exact(2))
        elif length == 127:
            (length,) = struct.unpack(">Q", self._recv_exact(8))
        return opcode, bool(fin), self._recv_exact(length)

    def _read_loop(self):
        parts, kind = [], None
        try:
            while True:
                opcode, fin, payload = self._read_frame()
                if opcode == 0x8:
                    break
                if opcode == 0x9:
                    self._send(0xA, payload)
                    continue
                if opcode == 0xA:
                    continue
                if opcode in (0x1, 0x2):
                    kind, parts = opcode, [payload]
                elif opcode == 0x0:
                    parts.append(payload)
                if fin:
                    data = b"".join(parts)
                    self.messages.put(data.decode("utf-8") if kind == 0x1 else data)
                    parts = []
        except (OSError, ConnectionError, ValueError):
            pass
        self.closed.set()

    def _send(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = struct.pack(">BB", 0x80 | opcode, 0x80 | n)
        elif n < 65536:
            head = struct.pack(">BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack(">BBQ", 0x80 | opcode, 0x80 | 127, n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        with self._send_lock:
            self._sock.sendall(head + mask + masked)

    def send_text(self, text):
        self._send(0x1, text.encode("utf-8"))

    def next_message(self, deadline):
        """The next text message, or None when the deadline (monotonic seconds) passes."""
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        try:
            return self.messages.get(timeout=left)
        except queue.Empty:
            return None

    def close(self, timeout=2.0):
        """Sends a close frame and waits (at most timeout seconds) for the server to end the
        connection, so that the frame is read before the socket goes."""
        try:
            self._send(0x8, struct.pack(">H", 1000))
            self._sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        self.closed.wait(timeout)
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
