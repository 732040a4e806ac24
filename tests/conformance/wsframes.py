"""A raw WebSocket client over a plain socket, so that a test can send any frame, valid or
not, in any split, and see every frame the server sends back exactly as it came.

Also the driver of relay_host: the real server with the robot stand-in's echo behind it."""

import base64
import hashlib
import os
import select
import socket
import struct
import subprocess
import time

OP_CONT, OP_TEXT, OP_BINARY = 0x0, 0x1, 0x2
OP_CLOSE, OP_PING, OP_PONG = 0x8, 0x9, 0xA

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Failure(Exception):
    pass


def mask_bytes(payload: bytes, key: bytes) -> bytes:
    if not payload:
        return payload
    n = len(payload)
    repeated = (key * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(repeated, "big")).to_bytes(n, "big")


def frame(op: int, payload: bytes = b"", fin: bool = True, rsv: int = 0, mask: bool = True) -> bytes:
    """One frame on the wire, as a client sends it (masked unless told otherwise)."""
    head = bytearray([(0x80 if fin else 0) | (rsv << 4) | op])
    mask_bit = 0x80 if mask else 0
    n = len(payload)
    if n < 126:
        head.append(mask_bit | n)
    elif n < 1 << 16:
        head.append(mask_bit | 126)
        head += struct.pack("!H", n)
    else:
        head.append(mask_bit | 127)
        head += struct.pack("!Q", n)
    if not mask:
        return bytes(head) + payload
    key = os.urandom(4)
    return bytes(head) + key + mask_bytes(payload, key)


def close_payload(code: int | None = None, reason: bytes = b"") -> bytes:
    return b"" if code is None else struct.pack("!H", code) + reason


class Peer:
    """One client connection: the opening handshake, raw writes, frame-by-frame reads."""

    def __init__(self, port: int, target: str, timeout: float = 20.0):
        self.timeout = timeout
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = bytearray()
        key = base64.b64encode(os.urandom(16))
        self.sock.sendall(
            b"GET " + target.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
            b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
        while b"\r\n\r\n" not in self.buffer:
            if not self._fill(time.monotonic() + timeout):
                raise Failure("connection closed during the handshake")
        end = self.buffer.index(b"\r\n\r\n") + 4
        head = bytes(self.buffer[:end]).decode("latin-1")
        del self.buffer[:end]
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest()).decode()
        lines = head.split("\r\n")
        headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:] if l)}
        if not lines[0].startswith("HTTP/1.1 101") or headers.get("sec-websocket-accept") != accept:
            raise Failure(f"handshake refused: {head!r}")

    def _fill(self, deadline: float) -> bool:
        """Reads more bytes; False at the end of the stream. Raises Failure past deadline."""
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([self.sock], [], [], left)[0]:
            raise Failure("timed out waiting for the server")
        try:
            chunk = self.sock.recv(1 << 20)
        except ConnectionResetError:
            return False
        if not chunk:
            return False
        self.buffer += chunk
        return True

    def send(self, data: bytes, chop: int | None = None, pause: float = 0.0) -> None:
        if chop is None:
            self.sock.sendall(data)
            return
        for at in range(0, len(data), chop):
            self.sock.sendall(data[at:at + chop])
            if pause:
                time.sleep(pause)

    def read_frame(self, timeout: float | None = None):
        """(fin, rsv, opcode, payload), or None at the end of the stream."""
        deadline = time.monotonic() + (timeout or self.timeout)
        while True:
            parsed = self._parse()
            if parsed is not None:
                return parsed
            if not self._fill(deadline):
                if self.buffer:
                    raise Failure(f"stream ended inside a frame ({len(self.buffer)} bytes)")
                return None

    def _parse(self):
        b = self.buffer
        if len(b) < 2:
            return None
        fin, rsv, op = bool(b[0] & 0x80), (b[0] >> 4) & 7, b[0] & 0xF
        if b[1] & 0x80:
            raise Failure("the server masked a frame")
        n, at = b[1] & 0x7F, 2
        if n == 126:
            if len(b) < 4:
                return None
            n, at = struct.unpack("!H", b[2:4])[0], 4
        elif n == 127:
            if len(b) < 10:
                return None
            n, at = struct.unpack("!Q", b[2:10])[0], 10
        if len(b) < at + n:
            return None
        payload = bytes(b[at:at + n])
        del b[:at + n]
        return fin, rsv, op, payload

    def read_message(self, timeout: float | None = None):
        """The next whole message: ("text"|"binary", bytes), ("ping"|"pong", bytes),
        ("close", code, reason), or None at the end of the stream. Checks the server's own
        framing on the way."""
        parts, kind = [], None
        while True:
            got = self.read_frame(timeout)
            if got is None:
                if kind is not None:
                    raise Failure("stream ended inside a fragmented message")
                return None
            fin, rsv, op, payload = got
            if rsv:
                raise Failure(f"server frame with reserved bits {rsv}")
            if op in (OP_PING, OP_PONG, OP_CLOSE):
                if not fin or len(payload) > 125:
                    raise Failure("server sent a fragmented or oversized control frame")
                if op == OP_CLOSE:
                    if len(payload) == 1:
                        raise Failure("server close frame with a one-byte payload")
                    code = struct.unpack("!H", payload[:2])[0] if payload else None
                    return ("close", code, payload[2:])
                return ("ping" if op == OP_PING else "pong", payload)
            if op == OP_CONT:
                if kind is None:
                    raise Failure("server sent a continuation with nothing to continue")
            elif op in (OP_TEXT, OP_BINARY):
                if kind is not None:
                    raise Failure("server started a message inside another")
                kind = "text" if op == OP_TEXT else "binary"
            else:
                raise Failure(f"server frame with reserved opcode {op}")
            parts.append(payload)
            if fin:
                data = b"".join(parts)
                if kind == "text":
                    try:
                        data.decode("utf-8")
                    except UnicodeDecodeError:
                        raise Failure("server sent a text message that is not UTF-8")
                return (kind, data)

    def close(self) -> None:
        try:
            self.sock.close()
        except OSError:
            pass


class RelayHost:
    """relay_host in a child process: the relay's port and the stand-in's counters."""

    def __init__(self, binary: str, lifetime: int = 900):
        self.process = subprocess.Popen([binary, str(lifetime)], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "relay":
            raise Failure(f"relay_host did not start: {line}")
        self.port = int(line[1])

    def counts(self) -> dict:
        self.process.stdin.write("counts\n")
        self.process.stdin.flush()
        fields = self.process.stdout.readline().split()
        names = ("requests", "closed_by_frame", "ended_without_frame", "pongs")
        return dict(zip(names, map(int, fields[1:])))

    def wait_counts(self, wanted: dict, timeout: float = 20.0) -> dict:
        """Polls until the counters reach `wanted` (each at least), bounded by `timeout`."""
        deadline = time.monotonic() + timeout
        while True:
            now = self.counts()
            if all(now[k] >= v for k, v in wanted.items()) or time.monotonic() > deadline:
                return now
            time.sleep(0.005)

    def stop(self) -> None:
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        # A sanitizer build ends with a nonzero code at its first report.
        if self.process.returncode != 0:
            raise Failure(f"relay_host ended with exit code {self.process.returncode}")
