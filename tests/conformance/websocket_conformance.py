"""WebSocket conformance of the relay's client-facing side, case by case after Autobahn's
groups 1-7, 9 and 10 (framing, ping/pong, reserved bits, opcodes, fragmentation, UTF-8,
close handling, sizes), each on a fresh relay to the robot stand-in's echo.

Where the relay differs from a plain echo, the case checks the relay's own behaviour:
text comes back unchanged, any other message is dropped on the way; the relay's WebSocket
layer answers pings and the client's close itself; a frame the layer refuses fails the
client connection (a close frame with the matching code, or a bare drop); and every case
ends with the robot's connection released without a close frame. A status WebSocket stays
open throughout: no case may raise an error event there unless the case says so.

Usage: websocket_conformance.py RELAY_HOST [--only PREFIX] [--verbose]
VELKOR_CONFORMANCE_FULL=1 adds the biggest sizes (8 and 16 MiB) of groups 9 and 10."""

import argparse
import json
import os
import sys
import threading
import time
from dataclasses import dataclass, field

from wsframes import (OP_BINARY, OP_CLOSE, OP_CONT, OP_PING, OP_PONG, OP_TEXT, Failure, Peer,
                      RelayHost, close_payload, frame)

FULL = os.environ.get("VELKOR_CONFORMANCE_FULL") == "1"
PROTOCOL_ERROR, BAD_PAYLOAD = 1002, 1007


@dataclass
class Send:
    data: bytes
    chop: int | None = None  # write in pieces of this many bytes
    pause: float = 0.0  # after each piece


@dataclass
class Case:
    id: str
    what: str
    # Each phase: what the client sends, then the messages it must receive, in order.
    phases: list
    # "open": the relay goes on (a text probe still echoes, a close is answered);
    # "fail": the layer fails the connection; "close": the client's close is answered.
    end: str
    codes: tuple = ()  # fail: close codes the layer may send; close: the answer's code
    may_echo: tuple = ()  # close: messages that may still come back before the answer
    events: tuple = ()  # error codes this case may raise on the status socket


def S(data: bytes, chop: int | None = None, pause: float = 0.0) -> Send:
    return Send(data, chop, pause)


def text(payload: bytes, fin: bool = True, rsv: int = 0) -> bytes:
    return frame(OP_TEXT, payload, fin, rsv)


def cont(payload: bytes, fin: bool = True) -> bytes:
    return frame(OP_CONT, payload, fin)


def fragments(op: int, payload: bytes, size: int) -> bytes:
    """One message as frames of `size` payload bytes (at least one frame)."""
    pieces = [payload[i:i + size] for i in range(0, len(payload), size)] or [b""]
    out = []
    for i, piece in enumerate(pieces):
        out.append(frame(op if i == 0 else OP_CONT, piece, fin=i == len(pieces) - 1))
    return b"".join(out)


def T(payload: bytes):
    return ("text", payload)


def PONG(payload: bytes):
    return ("pong", payload)


def echo(id, what, sends, expect, phases_before=()):
    return Case(id, what, list(phases_before) + [(sends, expect)], "open")


def fail(id, what, sends, codes=(PROTOCOL_ERROR,), expect=(), phases_before=()):
    return Case(id, what, list(phases_before) + [(sends, list(expect))], "fail", codes)


def echoed_first(payload: bytes = b"Hello, world!"):
    """A phase in which a valid text goes round before the case goes on."""
    return ([S(text(payload))], [T(payload)])


# --- 1 framing -------------------------------------------------------------------------

def framing_cases():
    sizes = [0, 125, 126, 127, 128, 65535, 65536]
    for i, n in enumerate(sizes, 1):
        body = b"*" * n
        yield echo(f"1.1.{i}", f"text of {n} bytes", [S(text(body))], [T(body)])
        yield echo(f"1.2.{i}", f"binary of {n} bytes is dropped", [S(frame(OP_BINARY, body))], [])
    body = b"*" * 65536
    yield echo("1.1.8", "text of 65536 bytes written in pieces of 997", [S(text(body), chop=997)],
               [T(body)])
    yield echo("1.2.8", "binary of 65536 bytes in pieces of 997 is dropped",
               [S(frame(OP_BINARY, body), chop=997)], [])


# --- 2 ping and pong -------------------------------------------------------------------

def ping_cases():
    for id, payload, chop in [("2.1", b"", None), ("2.2", b"Hello, world!", None),
                              ("2.3", b"\x00\xff\xfe\xfd\xfc\xfb\x00\xff", None),
                              ("2.4", b"\xfe" * 125, None), ("2.6", b"\xfe" * 125, 1)]:
        yield echo(id, f"ping of {len(payload)} bytes" + (" byte by byte" if chop else ""),
                   [S(frame(OP_PING, payload), chop=chop)], [PONG(payload)])
    yield fail("2.5", "ping of 126 bytes", [S(frame(OP_PING, b"\xfe" * 126))])
    yield echo("2.7", "unsolicited empty pong", [S(frame(OP_PONG))], [])
    yield echo("2.8", "unsolicited pong with payload", [S(frame(OP_PONG, b"unsolicited"))], [])
    yield echo("2.9", "unsolicited pong, then ping",
               [S(frame(OP_PONG, b"unsolicited") + frame(OP_PING, b"ping payload"))],
               [PONG(b"ping payload")])
    pings = [f"payload-{i}".encode() for i in range(10)]
    burst = b"".join(frame(OP_PING, p) for p in pings)
    yield echo("2.10", "ten pings", [S(burst)], [PONG(p) for p in pings])
    yield echo("2.11", "ten pings byte by byte", [S(burst, chop=1)], [PONG(p) for p in pings])


# --- 3 reserved bits -------------------------------------------------------------------

def reserved_bit_cases():
    yield fail("3.1", "text with RSV1", [S(text(b"Hello, world!", rsv=1))])
    for id, rsv, chop in [("3.2", 2, None), ("3.3", 3, None), ("3.4", 4, 1)]:
        yield fail(id, f"text with RSV={rsv} after a valid text, then ping",
                   [S(text(b"Hello, world!", rsv=rsv) + frame(OP_PING), chop=chop)],
                   phases_before=[echoed_first()])
    yield fail("3.5", "binary with RSV=5", [S(frame(OP_BINARY, b"\x00\xff" * 4, rsv=5))])
    yield fail("3.6", "ping with RSV=6", [S(frame(OP_PING, b"Hello, world!", rsv=6))])
    yield fail("3.7", "close with RSV=7", [S(frame(OP_CLOSE, close_payload(1000), rsv=7))])


# --- 4 opcodes -------------------------------------------------------------------------

def opcode_cases():
    for group, ops in [("4.1", [3, 4, 5, 6, 7]), ("4.2", [11, 12, 13, 14, 15])]:
        for i, op in enumerate(ops, 1):
            yield fail(f"{group}.{i}a", f"reserved opcode {op}", [S(frame(op))])
            yield fail(f"{group}.{i}b", f"reserved opcode {op} with payload, after a text",
                       [S(frame(op, b"reserved payload") + frame(OP_PING))],
                       phases_before=[echoed_first()])


# --- 5 fragmentation -------------------------------------------------------------------

def fragmentation_cases():
    yield fail("5.1", "ping in two fragments",
               [S(frame(OP_PING, b"fragment1", fin=False) + cont(b"fragment2"))])
    yield fail("5.2", "pong in two fragments",
               [S(frame(OP_PONG, b"fragment1", fin=False) + cont(b"fragment2"))])
    two = text(b"fragment1", fin=False) + cont(b"fragment2")
    with_ping = text(b"fragment1", fin=False) + frame(OP_PING, b"ping payload") + cont(b"fragment2")
    for chop, ids in [(None, ("5.3", "5.6", "5.9", "5.12")), (7, ("5.4", "5.7", "5.10", "5.13")),
                      (1, ("5.5", "5.8", "5.11", "5.14"))]:
        how = {None: "", 7: " in pieces of 7", 1: " byte by byte"}[chop]
        yield echo(ids[0], "text in two fragments" + how, [S(two, chop=chop)], [T(b"fragment1fragment2")])
        yield echo(ids[1], "text in two fragments with a ping between" + how, [S(with_ping, chop=chop)],
                   [PONG(b"ping payload"), T(b"fragment1fragment2")])
        yield fail(ids[2], "final continuation with nothing to continue" + how,
                   [S(cont(b"non-continuation payload") + text(b"Hello, world!"), chop=chop)])
        yield fail(ids[3], "non-final continuation with nothing to continue" + how,
                   [S(cont(b"non-continuation payload", fin=False) + text(b"Hello, world!"), chop=chop)])
    yield fail("5.15", "a second message continued after its end",
               [S(cont(b"fragment3", fin=False) + text(b"fragment4"))],
               phases_before=[([S(two)], [T(b"fragment1fragment2")])])
    yield fail("5.16", "continuation, then a text started and continued",
               [S(cont(b"fragment1", fin=False) + text(b"fragment2", fin=False) + cont(b"fragment3"))])
    yield fail("5.17", "final continuation, then a text started and continued",
               [S(cont(b"fragment1") + text(b"fragment2", fin=False) + cont(b"fragment3"))])
    yield fail("5.18", "a new text while another is still open",
               [S(text(b"fragment1", fin=False) + text(b"fragment2"))])
    five = [b"fragment1", b"fragment2", b"fragment3", b"fragment4", b"fragment5"]
    slow = [S(text(five[0], fin=False) + cont(five[1], fin=False) + frame(OP_PING, b"pongme 1!")),
            S(cont(five[2], fin=False), pause=0.3),
            S(cont(five[3], fin=False) + frame(OP_PING, b"pongme 2!") + cont(five[4]))]
    yield echo("5.19", "five fragments with two pings and a pause between them", slow,
               [PONG(b"pongme 1!"), PONG(b"pongme 2!"), T(b"".join(five))])
    yield echo("5.20", "the same byte by byte",
               [S(b"".join(s.data for s in slow), chop=1)],
               [PONG(b"pongme 1!"), PONG(b"pongme 2!"), T(b"".join(five))])


# --- 6 UTF-8 ---------------------------------------------------------------------------

KOSME = "\u03ba\u1f79\u03c3\u03bc\u03b5".encode()  # the Greek word "kosme"

# Sequences after Markus Kuhn's UTF-8 decoder test; Python's strict decoder is the oracle
# for which are valid (it refuses overlong forms, surrogates and anything past U+10FFFF).
UTF8_SEQUENCES = [
    ("kosme", KOSME),
    ("first of each length", b"\x00"), ("", b"\xc2\x80"), ("", b"\xe0\xa0\x80"), ("", b"\xf0\x90\x80\x80"),
    ("first of five and six bytes", b"\xf8\x88\x80\x80\x80"), ("", b"\xfc\x84\x80\x80\x80\x80"),
    ("last of each length", b"\x7f"), ("", b"\xdf\xbf"), ("", b"\xef\xbf\xbf"), ("", b"\xf4\x8f\xbf\xbf"),
    ("last of four to six bytes", b"\xf7\xbf\xbf\xbf"), ("", b"\xfb\xbf\xbf\xbf\xbf"),
    ("", b"\xfd\xbf\xbf\xbf\xbf\xbf"),
    ("other boundaries", b"\xed\x9f\xbf"), ("", b"\xee\x80\x80"), ("", b"\xef\xbf\xbd"),
    ("", b"\xf4\x90\x80\x80"),
    ("lone continuation bytes", b"\x80"), ("", b"\xbf"), ("", b"\x80\xbf"), ("", b"\x80\xbf\x80"),
    ("", b"\x80\xbf\x80\xbf"), ("", b"\x80\xbf\x80\xbf\x80"), ("", b"\x80\xbf\x80\xbf\x80\xbf"),
    ("", bytes(range(0x80, 0xC0))),
    ("lonely start bytes", bytes(b for c in range(0xC0, 0xE0) for b in (c, 0x20))),
    ("", bytes(b for c in range(0xE0, 0xF0) for b in (c, 0x20))),
    ("", bytes(b for c in range(0xF0, 0xF8) for b in (c, 0x20))),
    ("", b"\xf8 \xf9 \xfa \xfb "), ("", b"\xfc \xfd "),
    ("last continuation missing", b"\xc0"), ("", b"\xe0\x80"), ("", b"\xf0\x80\x80"),
    ("", b"\xf8\x80\x80\x80"), ("", b"\xfc\x80\x80\x80\x80"), ("", b"\xdf"), ("", b"\xef\xbf"),
    ("", b"\xf7\xbf\xbf"), ("", b"\xfb\xbf\xbf\xbf"), ("", b"\xfd\xbf\xbf\xbf\xbf"),
    ("incomplete sequences together",
     b"\xc0\xe0\x80\xf0\x80\x80\xf8\x80\x80\x80\xfc\x80\x80\x80\x80\xdf\xef\xbf\xf7\xbf\xbf"
     b"\xfb\xbf\xbf\xbf\xfd\xbf\xbf\xbf\xbf"),
    ("impossible bytes", b"\xfe"), ("", b"\xff"), ("", b"\xfe\xfe\xff\xff"),
    ("overlong slash", b"\xc0\xaf"), ("", b"\xe0\x80\xaf"), ("", b"\xf0\x80\x80\xaf"),
    ("", b"\xf8\x80\x80\x80\xaf"), ("", b"\xfc\x80\x80\x80\x80\xaf"),
    ("largest overlong", b"\xc1\xbf"), ("", b"\xe0\x9f\xbf"), ("", b"\xf0\x8f\xbf\xbf"),
    ("", b"\xf8\x87\xbf\xbf\xbf"), ("", b"\xfc\x83\xbf\xbf\xbf\xbf"),
    ("overlong NUL", b"\xc0\x80"), ("", b"\xe0\x80\x80"), ("", b"\xf0\x80\x80\x80"),
    ("", b"\xf8\x80\x80\x80\x80"), ("", b"\xfc\x80\x80\x80\x80\x80"),
    ("single surrogates", b"\xed\xa0\x80"), ("", b"\xed\xad\xbf"), ("", b"\xed\xae\x80"),
    ("", b"\xed\xaf\xbf"), ("", b"\xed\xb0\x80"), ("", b"\xed\xbe\x80"), ("", b"\xed\xbf\xbf"),
    ("paired surrogates", b"\xed\xa0\x80\xed\xb0\x80"), ("", b"\xed\xa0\x80\xed\xbf\xbf"),
    ("", b"\xed\xad\xbf\xed\xb0\x80"), ("", b"\xed\xad\xbf\xed\xbf\xbf"),
    ("", b"\xed\xae\x80\xed\xb0\x80"), ("", b"\xed\xaf\xbf\xed\xbf\xbf"),
    ("noncharacters", b"\xef\xbf\xbe"), ("", b"\xef\xbf\xbf"), ("", b"\xf0\x9f\xbf\xbe"),
    ("", b"\xf0\x9f\xbf\xbf"), ("", b"\xf4\x8f\xbf\xbe"), ("", b"\xef\xb7\x90"), ("", b"\xef\xb7\xaf"),
    ("specials", b"\xef\xbf\xb9"), ("", b"\xef\xbf\xbc"), ("", b"\xef\xbf\xbd"),
    ("mixed scripts", "H\u00e9llo \u4e16\u754c \U0001f916 \u0645\u0631\u062d\u0628\u0627".encode()),
]


def is_utf8(data: bytes) -> bool:
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def utf8_cases():
    yield echo("6.1.1", "empty text", [S(text(b""))], [T(b"")])
    yield echo("6.1.2", "three empty fragments", [S(text(b"", fin=False) + cont(b"", fin=False) + cont(b""))],
               [T(b"")])
    yield echo("6.1.3", "empty fragments around a middle one",
               [S(text(b"", fin=False) + cont(b"middle frame payload", fin=False) + cont(b""))],
               [T(b"middle frame payload")])
    hello = "Hello-\u00b5@\u00df\u00f6\u00e4\u00fc\u00e0\u00e1-UTF-8!!".encode()
    yield echo("6.2.1", "valid UTF-8 in one frame", [S(text(hello))], [T(hello)])
    yield echo("6.2.2", "valid UTF-8 split at a code point", [S(text(hello[:12], fin=False) + cont(hello[12:]))],
               [T(hello)])
    yield echo("6.2.3", "valid UTF-8 one byte per frame", [S(fragments(OP_TEXT, hello, 1))], [T(hello)])
    bad = KOSME + b"\xed\xa0\x80edited"
    yield fail("6.3.1", "invalid UTF-8 in one frame", [S(text(bad))], (BAD_PAYLOAD,))
    yield fail("6.3.2", "invalid UTF-8 one byte per frame", [S(fragments(OP_TEXT, bad, 1))], (BAD_PAYLOAD,))
    # Fail fast: the connection fails once the bad byte is in, without the rest of the
    # message ever being sent.
    yield fail("6.4.1", "fails on the bad frame of an unfinished message",
               [S(text(KOSME, fin=False) + cont(b"\xf4\x90\x80\x80", fin=False))], (BAD_PAYLOAD,))
    yield fail("6.4.2", "fails on a bad code point split over frames",
               [S(text(KOSME + b"\xf4", fin=False) + cont(b"\x90", fin=False))], (BAD_PAYLOAD,))

    # Every prefix of "kosme": cut inside a code point it is invalid.
    for n in range(1, len(KOSME) + 1):
        yield utf8_case(f"6.6.{n}", f"first {n} bytes of kosme", KOSME[:n])
    number = 0
    label = ""
    for what, data in UTF8_SEQUENCES:
        label = what or label
        number += 1
        yield utf8_case(f"6.7.{number}", f"{label} {data[:8].hex()}", data)


def utf8_case(id: str, what: str, data: bytes):
    """The sequence once in one frame and once one byte per frame."""
    whole, split = S(text(data)), S(fragments(OP_TEXT, data, 1))
    if is_utf8(data):
        return [echo(id + "a", what + ", valid", [whole], [T(data)]),
                echo(id + "b", what + ", valid, byte per frame", [split], [T(data)])]
    return [fail(id + "a", what + ", invalid", [whole], (BAD_PAYLOAD,)),
            fail(id + "b", what + ", invalid, byte per frame", [split], (BAD_PAYLOAD,))]


# --- 7 close handling ------------------------------------------------------------------

def closing(id, what, sends, code=1000, phases_before=(), may_echo=(), events=()):
    return Case(id, what, list(phases_before) + [(sends, [])], "close", (code,), tuple(may_echo),
                tuple(events))


def close_cases():
    close_1000 = frame(OP_CLOSE, close_payload(1000))
    yield closing("7.1.1", "close after an echoed text", [S(close_1000)], phases_before=[echoed_first()])
    yield closing("7.1.2", "two closes: the second is ignored", [S(close_1000 + close_1000)])
    yield closing("7.1.3", "ping after close gets no pong", [S(close_1000 + frame(OP_PING, b"late"))])
    yield closing("7.1.4", "text after close is not echoed", [S(close_1000 + text(b"late"))])
    yield closing("7.1.5", "close inside a fragmented text",
                  [S(text(b"fragment1", fin=False) + close_1000 + cont(b"fragment2"))])
    # Big texts still in flight when the close comes may or may not come back, and a
    # send to the closing client may fail and be reported.
    big = b"BAsd7&jh23" * 26215
    yield closing("7.1.6", "close right after big texts",
                  [S(text(big) + text(b"Hello World!") + close_1000)],
                  may_echo=[T(big), T(b"Hello World!")], events=("ws-send-downstream",))

    yield closing("7.3.1", "close with no payload", [S(frame(OP_CLOSE))])
    yield fail("7.3.2", "close with a one-byte payload", [S(frame(OP_CLOSE, b"\x2a"))])
    yield closing("7.3.3", "close with a code and no reason", [S(close_1000)])
    yield closing("7.3.4", "close with a reason", [S(frame(OP_CLOSE, close_payload(1000, b"Hello World!")))])
    yield closing("7.3.5", "close with a 123-byte reason",
                  [S(frame(OP_CLOSE, close_payload(1000, b"*" * 123)))])
    yield fail("7.3.6", "close with a 124-byte reason", [S(frame(OP_CLOSE, close_payload(1000, b"*" * 124)))])
    yield fail("7.5.1", "close reason that is not UTF-8",
               [S(frame(OP_CLOSE, close_payload(1000, KOSME + b"\xed\xa0\x80edited")))],
               (PROTOCOL_ERROR, BAD_PAYLOAD))
    valid = [1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 3000, 3999, 4000, 4999]
    for i, code in enumerate(valid, 1):
        yield closing(f"7.7.{i}", f"close code {code} is answered with it",
                      [S(frame(OP_CLOSE, close_payload(code)))], code)
    invalid = [0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999]
    for i, code in enumerate(invalid, 1):
        yield fail(f"7.9.{i}", f"close code {code} is refused", [S(frame(OP_CLOSE, close_payload(code)))])


# --- 9 and 10 sizes --------------------------------------------------------------------

KIB, MIB = 1024, 1024 * 1024


def size_cases():
    sizes = [64 * KIB, 256 * KIB, MIB, 4 * MIB] + ([8 * MIB, 16 * MIB] if FULL else [])
    for i, n in enumerate(sizes, 1):
        body = b"*" * n
        yield echo(f"9.1.{i}", f"text of {n} bytes", [S(text(body))], [T(body)])
        yield echo(f"9.2.{i}", f"binary of {n} bytes is dropped", [S(frame(OP_BINARY, body))], [])
    message = 4 * MIB if FULL else MIB
    frame_sizes = [64, 256, KIB, 4 * KIB, 16 * KIB, 64 * KIB, 256 * KIB, MIB, 4 * MIB]
    for i, size in enumerate((s for s in frame_sizes if s <= message), 1):
        body = b"*" * message
        yield echo(f"9.3.{i}", f"text of {message} bytes in frames of {size}",
                   [S(fragments(OP_TEXT, body, size))], [T(body)])
        yield echo(f"9.4.{i}", f"binary of {message} bytes in frames of {size} is dropped",
                   [S(fragments(OP_BINARY, body, size))], [])
    body = b"*" * MIB
    for i, chop in enumerate([64, 128, 256, 512, 1024, 2048], 1):
        yield echo(f"9.5.{i}", f"text of 1 MiB written in pieces of {chop}", [S(text(body), chop=chop)],
                   [T(body)])
        yield echo(f"9.6.{i}", f"binary of 1 MiB written in pieces of {chop} is dropped",
                   [S(frame(OP_BINARY, body), chop=chop)], [])
    count = 1000
    for i, n in enumerate([0, 16, 64, 256, 1024, 4096], 1):
        texts = [(b"%04d" % k).ljust(n, b"*")[:n] for k in range(count)]
        yield echo(f"9.7.{i}", f"{count} texts of {n} bytes", [S(b"".join(text(t) for t in texts))],
                   [T(t) for t in texts])
        yield echo(f"9.8.{i}", f"{count} binaries of {n} bytes are dropped",
                   [S(b"".join(frame(OP_BINARY, b"*" * n) for _ in range(count)))], [])
    body = "\u00e9\u4e16\U0001f916".encode() * 7282  # 65534 bytes, code points split by frames
    yield echo("10.1.1", "multibyte text of 64 KiB in frames of 1300 bytes",
               [S(fragments(OP_TEXT, body, 1300))], [T(body)])


def all_cases():
    for make in (framing_cases, ping_cases, reserved_bit_cases, opcode_cases, fragmentation_cases,
                 utf8_cases, close_cases, size_cases):
        for item in make():
            yield from item if isinstance(item, list) else [item]


# --- running a case --------------------------------------------------------------------

def shown(message) -> str:
    if message is None:
        return "end of stream"
    kind, *rest = message
    if kind == "close":
        return f"close {rest[0]} {rest[1][:40]!r}"
    data = rest[0]
    return f"{kind} of {len(data)} bytes {data[:40]!r}"


def send_phase(peer: Peer, sends: list, errors: list) -> threading.Thread:
    """Writes in a thread while the reader reads, so that big messages cannot block both
    ways; a write refused by a server that has already failed the connection is expected."""
    def run():
        try:
            for s in sends:
                peer.send(s.data, s.chop, s.pause)
        except OSError as error:
            errors.append(error)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def expect_end_of_stream(peer: Peer) -> None:
    rest = peer.read_message()
    if rest is not None:
        raise Failure(f"after the close: {shown(rest)}, not the end of the stream")


def run_case(host: RelayHost, case: Case) -> None:
    before = host.counts()
    peer = Peer(host.port, f"/conformance/{case.id}")
    try:
        write_errors = []
        for sends, expected in case.phases:
            writer = send_phase(peer, sends, write_errors)
            for want in expected:
                got = peer.read_message()
                if got != want:
                    raise Failure(f"expected {shown(want)}, got {shown(got)}")
            if case.end != "fail" or expected:
                writer.join(60)
        if case.end == "open":
            if write_errors:
                raise Failure(f"write failed: {write_errors[0]}")
            probe = f"probe {case.id} \u2713".encode()
            peer.send(text(probe))
            got = peer.read_message()
            if got != T(probe):
                raise Failure(f"expected the probe back, got {shown(got)}")
            peer.send(frame(OP_CLOSE, close_payload(1000)))
            got = peer.read_message()
            if got is None or got[0] != "close" or got[1] != 1000:
                raise Failure(f"expected the close answer 1000, got {shown(got)}")
            expect_end_of_stream(peer)
        elif case.end == "fail":
            got = peer.read_message()
            if got is not None:
                if got[0] != "close" or got[1] not in case.codes:
                    raise Failure(f"expected the connection to fail with {case.codes}, got {shown(got)}")
                expect_end_of_stream(peer)
        else:
            may = list(case.may_echo)
            while True:
                got = peer.read_message()
                if may and got == may[0]:
                    may.pop(0)
                    continue
                if got is None or got[0] != "close" or got[1] not in case.codes:
                    raise Failure(f"expected the close answer {case.codes}, got {shown(got)}")
                break
            expect_end_of_stream(peer)
    finally:
        peer.close()
    # The robot's side: one handshake, and its connection released without a close frame.
    after = host.wait_counts({"requests": before["requests"] + 1,
                              "ended_without_frame": before["ended_without_frame"] + 1})
    if after["requests"] != before["requests"] + 1:
        raise Failure(f"the robot saw {after['requests'] - before['requests']} handshakes, not 1")
    if after["ended_without_frame"] != before["ended_without_frame"] + 1:
        raise Failure("the robot's connection was not released")
    if after["closed_by_frame"] != before["closed_by_frame"]:
        raise Failure("the robot's connection got a close frame")
    if after["pongs"] != before["pongs"]:
        raise Failure("the robot got a pong")


def take_events(status: Peer, wait: float) -> list:
    """Error codes that reached the status socket within `wait` seconds."""
    codes = []
    while True:
        try:
            got = status.read_message(wait)
        except Failure as error:
            if "timed out" in str(error):
                return codes
            raise
        if got is None:
            raise Failure("the status socket ended")
        event = json.loads(got[1])
        codes.append(event.get("payload", {}).get("error_code", event.get("type")))


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("relay_host")
    parser.add_argument("--only", default="", help="run the cases whose id starts with this")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    host = RelayHost(args.relay_host)
    failures = 0
    started = time.monotonic()
    try:
        status = Peer(host.port, "/proxy/status")
        first = status.read_message()
        if first is None or json.loads(first[1])["type"] != "proxy_status":
            raise Failure(f"status socket opened with {shown(first)}")
        cases = [c for c in all_cases() if c.id.startswith(args.only)]
        ids = [c.id for c in cases]
        assert len(ids) == len(set(ids)), "case ids repeat"
        for case in cases:
            try:
                run_case(host, case)
                events = take_events(status, 0.02)
                unexpected = [e for e in events if e not in case.events]
                if unexpected:
                    raise Failure(f"status socket got {unexpected}")
                if args.verbose:
                    print(f"ok   {case.id:8} {case.what}", flush=True)
            except (Failure, OSError) as error:
                failures += 1
                print(f"FAIL {case.id:8} {case.what}: {error}", flush=True)
        late = take_events(status, 1.0)
        if late:
            failures += 1
            print(f"FAIL status socket got {late} after the last case")
        status.close()
        print(f"{len(cases)} cases, {failures} failed, {time.monotonic() - started:.1f} s"
              + ("" if FULL else " (VELKOR_CONFORMANCE_FULL=1 adds 8 and 16 MiB)"))
    finally:
        host.stop()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
