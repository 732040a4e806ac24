#!/usr/bin/env python3
"""Malformed HTTP/1.1 against the real server, with the robot stand-in behind it.

Cases follow the kinds of nginx-tests and HAProxy's reg-tests: bad request lines, bad header
syntax, Content-Length with Transfer-Encoding, doubled codings, invalid chunking, oversize
lines and headers, bad Host. Each case is sent whole, one byte at a time and split in two at
every byte (by default every byte of the first SPLIT_ALL bytes and a sample beyond; with
VELKOR_MALFORMED_FULL=1 every byte of every case up to FULL_SPLIT_ALL bytes and a sample
beyond), each run on a connection of its own, many at once. What must hold:

- a case marked "reject" gets an error reply or a close, and the stand-in never sees it;
- a case marked "accept" is forwarded once and answered;
- a case marked "either" may go either way, but the same way however it is cut up, and when
  forwarded the stand-in gets the body the client meant (where the case names one);
- every request that reaches the stand-in carries framing that matches the body the client
  sent (never both Content-Length and Transfer-Encoding, a length equal to the body, chunks
  that parse to exactly the bytes sent);
- a keep-alive connection that sends good requests all along is answered every time.

Every answer is due within a deadline from the case's last byte. One that comes later, but
before the hang limit, is counted and reported as late: a loaded machine can hold a healthy
answer back for seconds, while a server that waits for more bytes waits for its own time
limits (60 s for a head), which the hang limit stays below. No answer by then is a failure.

Usage: malformed_http.py RELAY_UNDER_TEST   (VELKOR_MALFORMED_FULL=1: split everywhere;
VELKOR_MALFORMED_DEADLINE=SECONDS: the deadline, 1 by default;
VELKOR_MALFORMED_HANG_LIMIT=SECONDS: the hang limit, 20 by default)
"""

import concurrent.futures
import os
import socket
import subprocess
import sys
import threading
import time

# Seconds from a case's last byte to the reply or close: when it is due, and when it is a hang.
DEADLINE = float(os.environ.get("VELKOR_MALFORMED_DEADLINE", "1.0"))
HANG_LIMIT = max(DEADLINE, float(os.environ.get("VELKOR_MALFORMED_HANG_LIMIT", "20")))
FULL = bool(os.environ.get("VELKOR_MALFORMED_FULL"))
# Past 9 KiB the full run samples too: splitting the 1 MiB cases at every byte would send a
# terabyte, and the stand-in would keep gigabytes of copies of the 64 KiB body; a cut deep in
# a long line or a body is read the same way as one near its start.
FULL_SPLIT_ALL = 9216
SPLIT_ALL = FULL_SPLIT_ALL if FULL else 256
SPLIT_SAMPLES = 48 if FULL else 16
BYTEWISE_MAX = 70000 if FULL else 512
WORKERS = 32


class Case:
    def __init__(self, name, data, kind, body=None, complete=True):
        self.name = name
        self.data = data  # bytes; b"{T}" is replaced by a token unique to each run
        self.kind = kind  # "reject", "accept", "either" or "pipeline" (good, then bad)
        self.body = body  # the body the stand-in must receive when forwarded (None: unchecked)
        self.complete = complete  # False: the server rightly waits; we end our side


def req(head_lines, body=b"", line=b"POST /m/{T} HTTP/1.1"):
    return line + b"\r\n" + b"".join(h + b"\r\n" for h in head_lines) + b"\r\n" + body


HOST = b"Host: relay.test"
CLOSE = b"Connection: close"


def build_cases():
    cases = []
    add = lambda *a, **k: cases.append(Case(*a, **k))

    # Good requests: the baseline every other case departs from.
    add("get", req([HOST, CLOSE], line=b"GET /m/{T} HTTP/1.1"), "accept", b"")
    add("post_length", req([HOST, b"Content-Length: 5", CLOSE], b"hello"), "accept", b"hello")
    add("post_empty", req([HOST, b"Content-Length: 0", CLOSE]), "accept", b"")
    add("chunked", req([HOST, b"Transfer-Encoding: chunked", CLOSE],
                       b"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"), "accept", b"hello world")
    add("chunked_upper", req([HOST, b"Transfer-Encoding: CHUNKED", CLOSE],
                             b"3\r\nabc\r\n0\r\n\r\n"), "accept", b"abc")
    add("chunk_extension", req([HOST, b"Transfer-Encoding: chunked", CLOSE],
                               b"3;name=value\r\nabc\r\n0\r\n\r\n"), "accept", b"abc")
    add("chunk_trailer", req([HOST, b"Transfer-Encoding: chunked", CLOSE],
                             b"3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n"), "accept", b"abc")
    add("chunk_hex_upper", req([HOST, b"Transfer-Encoding: chunked", CLOSE],
                               b"A\r\n0123456789\r\n0\r\n\r\n"), "accept", b"0123456789")
    add("value_tab", req([HOST, b"X-Tab: a\tb", CLOSE]), "accept", b"")
    add("value_obs_text", req([HOST, b"X-Obs: caf\xe9 \xff", CLOSE]), "accept", b"")
    add("value_empty", req([HOST, b"X-Empty:", CLOSE]), "accept", b"")
    add("many_headers", req([HOST] + [b"X-H%d: v" % i for i in range(100)] + [CLOSE]),
        "accept", b"")
    add("binary_body", req([HOST, b"Content-Length: 256", CLOSE], bytes(range(256))),
        "accept", bytes(range(256)))
    add("large_body", req([HOST, b"Content-Length: 65536", CLOSE], b"b" * 65536),
        "accept", b"b" * 65536)
    add("name_all_tchars", req([HOST, b"!#$%&'*+-.^_`|~09azAZ: v", CLOSE]), "accept", b"")

    # Request lines.
    for c in b"()<>@,;:\\\"/[]?={}\x00\x01\x7f\x80\xff":
        add("method_char_%02x" % c, req([HOST], line=b"G" + bytes([c]) + b"T /m/{T} HTTP/1.1"),
            "reject")
    add("method_empty", req([HOST], line=b" /m/{T} HTTP/1.1"), "reject")
    add("method_leading_space", req([HOST], line=b" GET /m/{T} HTTP/1.1"), "reject")
    add("method_lower", req([HOST, CLOSE], line=b"get /m/{T} HTTP/1.1"), "either")
    add("target_missing", req([HOST], line=b"GET HTTP/1.1 /m/{T}"), "reject")
    add("double_space", req([HOST], line=b"GET  /m/{T} HTTP/1.1"), "reject")
    add("tab_separator", req([HOST], line=b"GET\t/m/{T}\tHTTP/1.1"), "reject")
    add("trailing_space", req([HOST], line=b"GET /m/{T} HTTP/1.1 "), "reject")
    for c in [c for c in range(0x20) if c not in (0x0a, 0x0d)] + [0x7f, 0x20]:
        add("target_char_%02x" % c,
            req([HOST], line=b"GET /m/{T}" + bytes([c]) + b"x HTTP/1.1"), "reject")
    for c in b"\x80\xfe\xff\"<>\\^`{|}":
        add("target_lenient_%02x" % c,
            req([HOST, CLOSE], line=b"GET /m/{T}" + bytes([c]) + b"x HTTP/1.1"), "either")
    for version in [b"HTTP/1.1x", b"HTTP/1.", b"HTTP/11", b"HTTP/1", b"HTTP /1.1",
                    b"http/1.1", b"HTTP/1.1.1", b"HTTP/-1.1", b"HTTP/1.a", b"HTTPS/1.1",
                    b"", b"HTTP/", b"HTTP/10.1", b"HTTP/1.10", b"\x00HTTP/1.1"]:
        add("version_" + version.decode("latin-1").encode("unicode_escape").decode(),
            req([HOST], line=b"GET /m/{T} " + version), "reject")
    for version in [b"HTTP/1.0", b"HTTP/0.9", b"HTTP/2.0", b"HTTP/9.9", b"HTTP/1.2"]:
        add("version_other_" + version.decode()[5:],
            req([HOST, CLOSE], line=b"GET /m/{T} " + version), "either")
    add("http09_no_version", b"GET /m/{T}\r\n\r\n", "reject")
    add("bare_cr_line", b"GET /m/{T} HTTP/1.1\rHost: relay.test\r\n\r\n", "reject")
    add("bare_lf_lines", b"GET /m/{T} HTTP/1.1\nHost: relay.test\nConnection: close\n\n",
        "either")
    add("leading_empty_line", b"\r\nGET /m/{T} HTTP/1.1\r\nHost: r\r\nConnection: close\r\n\r\n",
        "either")
    add("nul_first", b"\x00GET /m/{T} HTTP/1.1\r\nHost: r\r\n\r\n", "reject")
    add("binary_garbage", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03{T}\r\n\r\n", "reject")
    add("tls_hello_like", b"\x16\x03\x01\x00\x10" + b"\x00" * 16, "reject")

    # Header syntax.
    add("space_before_colon", req([b"Host : relay.test"]), "reject")
    add("tab_before_colon", req([HOST, b"X-A\t: b"]), "reject")
    add("no_colon", req([HOST, b"X-A b"]), "reject")
    add("empty_name", req([HOST, b": b"]), "reject")
    add("colon_only", req([HOST, b":"]), "reject")
    for c in list(b"()<>@,;\\\"/[]?={} \x7f\x80\xff") + [c for c in range(0x20) if c != 0x0d]:
        add("name_char_%02x" % c, req([HOST, b"X" + bytes([c]) + b"Y: v"]), "reject")
    for c in [c for c in range(0x20) if c not in (0x09, 0x0d)] + [0x7f]:
        add("value_char_%02x" % c, req([HOST, b"X-V: a" + bytes([c]) + b"b"]), "reject")
    add("value_bare_cr", req([HOST, b"X-V: a\rb"]), "reject")
    add("obs_fold", req([HOST, b"X-F: a", b" b", CLOSE]), "either")
    add("obs_fold_first", req([b" X-F: a", HOST]), "reject")
    add("obs_fold_tab", req([HOST, b"X-F: a", b"\tb", CLOSE]), "either")
    add("header_bare_lf", b"GET /m/{T} HTTP/1.1\r\nHost: r\nX-A: b\r\nConnection: close\r\n\r\n",
        "either")
    add("header_cr_cr", b"GET /m/{T} HTTP/1.1\r\nHost: r\r\r\n\r\n", "reject")
    add("headers_unterminated", b"GET /m/{T} HTTP/1.1\r\nHost: r\r\n", "reject", complete=False)
    add("header_cut", b"GET /m/{T} HTTP/1.1\r\nHost: rel", "reject", complete=False)
    add("line_cut", b"GET /m/{T} HT", "reject", complete=False)

    # Content-Length.
    for value in [b"-1", b"+5", b"0x5", b"5 5", b"5, 6", b"abc", b"", b" ", b"5\x00",
                  b"5.0", b"1e3", b"99999999999999999999999", b"18446744073709551616",
                  b"\x0b5", b"5;", b"\"5\""]:
        add("length_" + value.decode("latin-1").encode("unicode_escape").decode(),
            req([HOST, b"Content-Length: " + value], b"hello"), "reject")
    add("length_list_same", req([HOST, b"Content-Length: 5, 5", CLOSE], b"hello"), "either",
        b"hello")
    add("length_twice_same", req([HOST, b"Content-Length: 5", b"Content-Length: 5", CLOSE],
                                 b"hello"), "either", b"hello")
    add("length_twice_differ", req([HOST, b"Content-Length: 5", b"Content-Length: 6"],
                                   b"hello!"), "reject")
    add("length_short_body", req([HOST, b"Content-Length: 10"], b"hello"), "reject",
        complete=False)
    add("length_space_padded", req([HOST, b"Content-Length:  5  ", CLOSE], b"hello"), "accept",
        b"hello")
    add("length_leading_zeros", req([HOST, b"Content-Length: 0005", CLOSE], b"hello"), "either",
        b"hello")

    # Content-Length beside Transfer-Encoding, and doubled or unknown codings.
    chunk5 = b"5\r\nhello\r\n0\r\n\r\n"
    add("cl_te", req([HOST, b"Content-Length: 3", b"Transfer-Encoding: chunked", CLOSE], chunk5),
        "either")
    add("te_cl", req([HOST, b"Transfer-Encoding: chunked", b"Content-Length: 3", CLOSE], chunk5),
        "either")
    add("cl_te_smuggle",
        req([HOST, b"Content-Length: 4", b"Transfer-Encoding: chunked", CLOSE],
            b"5c\r\nGPOST /m/{T}x HTTP/1.1\r\nHost: r\r\nContent-Length: 15\r\n\r\nx=1\r\n0\r\n\r\n"),
        "either")
    add("cl_zero_te", req([HOST, b"Content-Length: 0", b"Transfer-Encoding: chunked", CLOSE],
                          chunk5), "either")
    for value in [b"chunked, chunked", b"gzip", b"chunked, gzip", b"identity", b"xchunked",
                  b"chunkedx", b"chunked\x0b", b"\x0bchunked", b"chunked;q=1", b"\"chunked\"",
                  b"chunk", b"chunked, identity", b"deflate, chunked, gzip", b",", b""]:
        add("te_" + value.decode("latin-1").encode("unicode_escape").decode(),
            req([HOST, b"Transfer-Encoding: " + value, CLOSE], chunk5), "reject")
    for value in [b"gzip, chunked", b" chunked", b"chunked ", b"Chunked", b"identity, chunked",
                  b"chunked,", b", chunked"]:
        add("te_lenient_" + value.decode().replace(" ", "_s").replace(",", "_c"),
            req([HOST, b"Transfer-Encoding: " + value, CLOSE], chunk5), "either", b"hello")
    add("te_twice", req([HOST, b"Transfer-Encoding: chunked", b"Transfer-Encoding: chunked",
                         CLOSE], chunk5), "either", b"hello")
    add("te_gzip_then_chunked", req([HOST, b"Transfer-Encoding: gzip",
                                     b"Transfer-Encoding: chunked", CLOSE], chunk5), "either")
    add("te_chunked_then_gzip", req([HOST, b"Transfer-Encoding: chunked",
                                     b"Transfer-Encoding: gzip", CLOSE], chunk5), "reject")
    add("te_http10", req([HOST, b"Transfer-Encoding: chunked", CLOSE], chunk5,
                         line=b"POST /m/{T} HTTP/1.0"), "either", b"hello")

    # Chunked bodies.
    te = [HOST, b"Transfer-Encoding: chunked", CLOSE]
    for name, body in [
            ("bad_hex", b"g\r\nhello\r\n0\r\n\r\n"),
            ("negative", b"-1\r\nhello\r\n0\r\n\r\n"),
            ("hex_prefix", b"0x5\r\nhello\r\n0\r\n\r\n"),
            ("leading_space", b" 5\r\nhello\r\n0\r\n\r\n"),
            ("overflow", b"fffffffffffffffffff\r\nhello\r\n0\r\n\r\n"),
            ("overflow_64", b"10000000000000000\r\nhello\r\n0\r\n\r\n"),
            ("data_too_long", b"5\r\nhelloXX\r\n0\r\n\r\n"),
            ("missing_data_crlf", b"5\r\nhello0\r\n\r\n"),
            ("data_lf_only", b"5\r\nhello\n0\r\n\r\n"),
            ("size_cr_only", b"5\rhello\r\n0\r\n\r\n"),
            ("empty_size", b"\r\nhello\r\n0\r\n\r\n"),
            ("ext_ctl", b"5;a=\x00\r\nhello\r\n0\r\n\r\n"),
            ("ext_no_name", b"5;\r\nhello\r\n0\r\n\r\n"),
            ("ext_bad_quote", b"5;a=\"b\r\nhello\r\n0\r\n\r\n"),
            ("bad_trailer", b"5\r\nhello\r\n0\r\nbad trailer\r\n\r\n"),
            ("trailer_ctl", b"5\r\nhello\r\n0\r\nX-T: a\x01b\r\n\r\n"),
            ("size_plus", b"+5\r\nhello\r\n0\r\n\r\n"),
            ("size_underscore", b"5_0\r\nhello\r\n0\r\n\r\n"),
            ("size_nul", b"5\x00\r\nhello\r\n0\r\n\r\n"),
            ("zero_size_data", b"0\r\nhello\r\n\r\n"),
    ]:
        add("chunk_" + name, req(te, body), "reject")
    for name, body in [("size_trailing_space", b"5 \r\nhello\r\n0\r\n\r\n"),
                       ("ext_space", b"5 ;a=b\r\nhello\r\n0\r\n\r\n"),
                       ("bare_lf", b"5\nhello\n0\n\n"),
                       ("size_leading_zeros", b"0005\r\nhello\r\n0\r\n\r\n"),
                       ("ext_quoted", b"5;a=\"b c\"\r\nhello\r\n0\r\n\r\n")]:
        add("chunk_lenient_" + name, req(te, body), "either", b"hello")
    add("chunk_cut_data", req(te, b"5\r\nhel"), "reject", complete=False)
    add("chunk_no_last", req(te, b"5\r\nhello\r\n"), "reject", complete=False)
    add("chunk_no_final_crlf", req(te, b"5\r\nhello\r\n0\r\n"), "reject", complete=False)

    # Oversize lines and headers: the head limit is 64 KiB, request line included.
    for size in [65536, 70000, 1 << 20]:
        add("target_%d" % size, req([HOST], line=b"GET /m/{T}" + b"a" * size + b" HTTP/1.1"),
            "reject")
        add("header_value_%d" % size, req([HOST, b"X-Big: " + b"v" * size]), "reject")
    add("method_70000", req([HOST], line=b"G" * 70000 + b" /m/{T} HTTP/1.1"), "reject")
    add("header_name_70000", req([HOST, b"X" * 70000 + b": v"]), "reject")
    add("headers_many_small", req([HOST] + [b"X-%d: v" % i for i in range(8000)]), "reject")
    add("headers_total_over", req([HOST] + [b"X-%d: " % i + b"v" * 200 for i in range(330)]),
        "reject")
    add("header_value_60000", req([HOST, b"X-Big: " + b"v" * 60000, CLOSE]), "accept", b"")
    add("headers_total_under", req([HOST] + [b"X-%d: " % i + b"v" * 200 for i in range(290)]
                                   + [CLOSE]), "accept", b"")
    add("chunk_ext_9000", req(te, b"5;" + b"e" * 9000 + b"\r\nhello\r\n0\r\n\r\n"), "either",
        b"hello")
    add("trailer_9000", req(te, b"5\r\nhello\r\n0\r\nX-T: " + b"t" * 9000 + b"\r\n\r\n"),
        "either", b"hello")

    # Host.
    add("host_missing", req([CLOSE]), "reject")
    add("host_twice", req([HOST, b"Host: other.test", CLOSE]), "reject")
    add("host_twice_same", req([HOST, HOST, CLOSE]), "reject")
    add("host_list", req([b"Host: a.test, b.test", CLOSE]), "reject")
    for value in [b"a b", b"a/b", b"a@b", b"a?b", b"a#b", b"[::1", b"::1]", b"r:99999x",
                  b"r:-1", b"a\\b", b"a\"b", b"http://a", b"a:b:c"]:
        add("host_bad_" + value.decode().replace(" ", "_"),
            req([b"Host: " + value, CLOSE]), "reject")
    add("host_ctl", req([b"Host: a\x01b", CLOSE]), "reject")
    add("host_empty", req([b"Host:", CLOSE]), "either")
    add("host_http10_missing", req([CLOSE], line=b"GET /m/{T} HTTP/1.0"), "accept", b"")
    for value in [b"relay.test:14115", b"127.0.0.1", b"[::1]:80", b"xn--caf-dma.test"]:
        add("host_good_" + value.decode(), req([b"Host: " + value, CLOSE]), "accept", b"")

    # Pipelines: a good request then a bad one; the good one is answered, the bad one not
    # forwarded.
    good = b"GET /ok/{T} HTTP/1.1\r\nHost: r\r\n\r\n"
    for name, bad in [("bad_line", b"GET /m/{T} HTTP/1.1 x\r\nHost: r\r\n\r\n"),
                      ("bad_header", b"GET /m/{T} HTTP/1.1\r\nHost : r\r\n\r\n"),
                      ("bad_length", b"POST /m/{T} HTTP/1.1\r\nHost: r\r\nContent-Length: x\r\n\r\n"),
                      ("bad_chunk", b"POST /m/{T} HTTP/1.1\r\nHost: r\r\nTransfer-Encoding: chunked"
                                    b"\r\n\r\nz\r\n\r\n")]:
        add("pipeline_" + name, good + bad, "pipeline")
    return cases


def token_for(case_index, run):
    return b"c%04dr%06d" % (case_index, run)


def first_status(data):
    if not data.startswith(b"HTTP/1."):
        return None
    try:
        return int(data[9:12])
    except ValueError:
        return None


def send_and_read(port, pieces, complete):
    """Sends the pieces (a pause between them), then reads until the server closes. Gives
    (bytes received, closed, seconds from the last byte sent to the first answer, the close
    or the hang limit)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    received = b""
    try:
        for i, piece in enumerate(pieces):
            if i and len(pieces) == 2:
                time.sleep(0.002)  # the halves arrive as separate reads
            sock.sendall(piece)
        if not complete:
            sock.shutdown(socket.SHUT_WR)
    except OSError:
        sock.close()
        return received, True, 0.0  # closed while we were sending: a rejection
    sent_at = time.monotonic()
    answered_after = None
    closed = False
    while True:
        left = HANG_LIMIT - (time.monotonic() - sent_at)
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except OSError:
            closed = True
            break
        if not chunk:
            closed = True
            break
        if answered_after is None:
            answered_after = time.monotonic() - sent_at
        received += chunk
    sock.close()
    if answered_after is None:
        answered_after = time.monotonic() - sent_at
    return received, closed, answered_after


def cuttings(size):
    """(mode, cut points) for every way a case of `size` bytes is sent."""
    yield "whole", []
    # One byte at a time, for cases small enough to be worth it.
    if size <= BYTEWISE_MAX:
        yield "bytewise", list(range(1, size))
    points = list(range(1, min(size, SPLIT_ALL)))
    if size > SPLIT_ALL:
        step = max(1, (size - SPLIT_ALL) // SPLIT_SAMPLES)
        points += list(range(max(1, SPLIT_ALL), size, step))
    for at in points:
        yield "split@%d" % at, [at]


def judge(case, received, closed):
    status = first_status(received)
    if case.kind == "accept":
        if status != 200:
            return "expected the robot's 200, got %r" % received[:80]
        return None
    if case.kind == "pipeline":
        return None if status == 200 or closed else "the good request got no answer"
    if case.kind == "reject":
        if status is not None and status >= 400:
            return None
        if status is None and closed and not received:
            return None
        if status is None and not closed:
            return "no reply and no close within %.1f s" % HANG_LIMIT
        return "not rejected: %r" % received[:80]
    # either: an answer or a close
    if status is None and not closed:
        return "no reply and no close within %.1f s" % HANG_LIMIT
    return None


def outcome_of(received):
    status = first_status(received)
    return "forwarded" if status == 200 else "refused"


def parse_robot_request(raw):
    """(token, body as decoded from its framing, framing problem or None)."""
    head_end = raw.find(b"\r\n\r\n")
    head, rest = raw[:head_end], raw[head_end + 4:]
    lines = head.split(b"\r\n")
    target = lines[0].split(b" ")[1] if len(lines[0].split(b" ")) > 2 else b""
    token = target[3:3 + 12] if target.startswith(b"/m/") else b""
    fields = [line.split(b":", 1) for line in lines[1:]]
    names = [f[0].strip().lower() for f in fields]
    values = {f[0].strip().lower(): f[1].strip() for f in fields if len(f) == 2}
    has_length = b"content-length" in names
    has_coding = b"transfer-encoding" in names
    if has_length and has_coding:
        return token, rest, "both Content-Length and Transfer-Encoding"
    if names.count(b"content-length") > 1 or names.count(b"transfer-encoding") > 1:
        return token, rest, "framing header repeated"
    if has_coding:
        if values[b"transfer-encoding"].lower() != b"chunked":
            return token, rest, "coding %r" % values[b"transfer-encoding"]
        body, at = b"", 0
        while True:
            line_end = rest.find(b"\r\n", at)
            try:
                size = int(rest[at:line_end].split(b";")[0], 16)
            except ValueError:
                return token, body, "bad chunk size line %r" % rest[at:at + 20]
            body += rest[line_end + 2:line_end + 2 + size]
            if rest[line_end + 2 + size:line_end + 4 + size] != b"\r\n":
                return token, body, "chunk not followed by CRLF"
            at = line_end + 4 + size
            if size == 0:
                break
        if at != len(rest):
            return token, body, "bytes after the last chunk"
        return token, body, None
    if has_length:
        # "5, 5" is one length written twice: still one framing.
        lengths = set(v.strip() for v in values[b"content-length"].split(b","))
        if len(lengths) != 1 or not lengths.copy().pop().isdigit():
            return token, rest, "Content-Length %r" % values[b"content-length"]
        if int(lengths.pop()) != len(rest):
            return token, rest, "Content-Length %s for %d bytes" % (
                values[b"content-length"].decode(), len(rest))
        return token, rest, None
    if rest:
        return token, rest, "body without framing"
    return token, rest, None


class Relay:
    def __init__(self, program):
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        words = self.process.stdout.readline().split()
        self.port, self.robot_port = int(words[1]), int(words[3])

    def robot_requests(self):
        self.process.stdin.write(b"requests 0\n")
        self.process.stdin.flush()
        requests = []
        for line in self.process.stdout:
            if line.startswith(b"end"):
                return requests
            requests.append(bytes.fromhex(line.split()[1].decode()))
        raise RuntimeError("relay_under_test ended")

    def stop(self):
        """Ends the relay; its exit code (a sanitizer build's is nonzero after a report)."""
        self.process.stdin.close()
        return self.process.wait(timeout=10)


def watch_control(port, stop, failures):
    """A keep-alive connection that sends a good request every 50 ms until told to stop."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=HANG_LIMIT)
    count = 0
    while not stop.is_set():
        sock.sendall(b"GET /control/%d HTTP/1.1\r\nHost: relay.test\r\n\r\n" % count)
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    raise OSError("closed")
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            length = int([line.split(b":")[1] for line in head.split(b"\r\n")
                          if line.lower().startswith(b"content-length:")][0])
            while len(body) < length:
                body += sock.recv(65536)
        except OSError as error:
            failures.append("control connection: %s after %d requests" % (error, count))
            return
        if first_status(data) != 200:
            failures.append("control connection: %r" % data[:60])
            return
        count += 1
        time.sleep(0.05)
    if count == 0:
        failures.append("control connection answered nothing")


def main():
    relay = Relay(sys.argv[1])
    cases = build_cases()
    runs = []
    for index, case in enumerate(cases):
        # Every token has the same length, so the cut points are those of the case itself.
        size = len(case.data.replace(b"{T}", token_for(0, 0)))
        for run, (mode, cuts) in enumerate(cuttings(size)):
            runs.append((index, mode, token_for(index, run), [0] + cuts + [size]))

    failures = []
    stop = threading.Event()
    control = threading.Thread(target=watch_control, args=(relay.port, stop, failures))
    control.start()
    outcomes = {}
    started = time.monotonic()

    def one(run):
        index, mode, token, bounds = run
        case = cases[index]
        # The pieces are cut here, one run at a time: all of them at once would not fit in
        # memory in the full run.
        whole = case.data.replace(b"{T}", token)
        pieces = [whole[a:b] for a, b in zip(bounds, bounds[1:])]
        received, closed, answered_after = send_and_read(relay.port, pieces, case.complete)
        problem = judge(case, received, closed)
        return index, mode, token, outcome_of(received), problem, answered_after

    late = []
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        for index, mode, token, outcome, problem, answered_after in pool.map(one, runs):
            outcomes[token] = (index, mode, outcome)
            if problem:
                failures.append("%s [%s]: %s" % (cases[index].name, mode, problem))
            elif answered_after > DEADLINE:
                late.append((answered_after, "%s [%s]" % (cases[index].name, mode)))
    stop.set()
    control.join()
    elapsed = time.monotonic() - started

    # What reached the robot.
    seen = {}
    for raw in relay.robot_requests():
        token, body, framing = parse_robot_request(raw)
        if framing:
            failures.append("robot got %r: %s" % (raw[:60], framing))
        if token in outcomes:
            seen.setdefault(token, []).append(body)
    for token, (index, mode, outcome) in outcomes.items():
        case = cases[index]
        bodies = seen.get(token, [])
        if case.kind in ("reject", "pipeline") and bodies:
            failures.append("%s [%s]: a rejected request reached the robot" % (case.name, mode))
        if case.kind == "accept":
            if len(bodies) != 1:
                failures.append("%s [%s]: robot got it %d times" % (case.name, mode, len(bodies)))
            elif bodies[0] != case.body:
                failures.append("%s [%s]: robot got body %r" % (case.name, mode, bodies[0][:40]))
        if case.kind == "either" and outcome == "refused" and bodies:
            failures.append("%s [%s]: refused but the robot got it" % (case.name, mode))
        if case.kind == "either" and outcome == "forwarded" and case.body is not None:
            if len(bodies) != 1 or bodies[0] != case.body:
                failures.append("%s [%s]: forwarded, robot got %r" % (
                    case.name, mode, [b[:40] for b in bodies]))
    # "either" cases: one outcome however the bytes were cut.
    by_case = {}
    for token, (index, mode, outcome) in outcomes.items():
        by_case.setdefault(index, set()).add(outcome)
    for index, kinds in by_case.items():
        if cases[index].kind == "either" and len(kinds) > 1:
            failures.append("%s: outcome depends on how it was cut" % cases[index].name)
    exit_code = relay.stop()
    if exit_code != 0:
        failures.append("relay_under_test ended with exit code %d" % exit_code)

    print("malformed_http: %d cases, %d runs, %.1f s, deadline %.1f s, hang limit %.1f s, "
          "%d late, %d failures" % (len(cases), len(runs), elapsed, DEADLINE, HANG_LIMIT,
                                    len(late), len(failures)))
    for answered_after, run in sorted(late, reverse=True)[:10]:
        print("  late: %s answered after %.1f s" % (run, answered_after))
    for index in sorted(by_case):
        if cases[index].kind == "either":
            print("  %s: %s" % (cases[index].name, "/".join(sorted(by_case[index]))))
    for failure in failures:
        print("FAIL " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
