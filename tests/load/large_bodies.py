#!/usr/bin/env python3
"""Large bodies through the relay, heavy (not in CI): starts its own robot on loopback, then
  reply   a 1 GiB reply read slowly: SHA-256 compared, the relay's peak RSS;
  upload  a 1 GiB upload: the robot's SHA-256 compared, the relay's peak RSS;
  endless an endless reply to a client that never reads: the relay's RSS over 20 s;
and during each, a probe GET on another connection every 20 ms (its p99 is printed).

Usage: large_bodies.py RELAY_PORT RELAY_PID ROBOT_PORT [step ...]
The relay must forward to 127.0.0.1:ROBOT_PORT. Every socket is on 127.0.0.1; every loop
is bounded in time.
"""

import asyncio
import hashlib
import os
import random
import sys
import time

GIB = 1 << 30
BLOCK = random.Random(14115).randbytes(1 << 20)  # the bodies repeat this 1 MiB block
SEND_LIMIT = 600  # seconds any one step may take


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def pattern_digest(size):
    digest = hashlib.sha256()
    whole, rest = divmod(size, len(BLOCK))
    for _ in range(whole):
        digest.update(BLOCK)
    digest.update(BLOCK[:rest])
    return digest.hexdigest()


async def serve_robot(reader, writer):
    """/big/N: N bytes of the pattern; /endless: the pattern for ever; PUT /sink: the body's
    SHA-256 in reply; anything else: "ok"."""
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            line, *fields = head.decode("latin-1").split("\r\n")
            method, target, _ = line.split(" ")
            headers = {k.lower(): v.strip() for k, _, v in (f.partition(":") for f in fields if f)}
            if target.startswith("/big/") or target == "/endless":
                endless = target == "/endless"
                size = 0 if endless else int(target[5:])
                framing = "Transfer-Encoding: chunked" if endless else "Content-Length: %d" % size
                writer.write(("HTTP/1.1 200 OK\r\n%s\r\n\r\n" % framing).encode())
                sent = 0
                while endless or sent < size:
                    piece = BLOCK if endless else BLOCK[:min(len(BLOCK), size - sent)]
                    writer.write(b"%x\r\n%s\r\n" % (len(piece), piece) if endless else piece)
                    await writer.drain()
                    sent += len(piece)
                continue
            if method == "PUT" and target == "/sink":
                digest, left = hashlib.sha256(), int(headers["content-length"])
                while left:
                    piece = await reader.read(min(left, 1 << 20))
                    if not piece:
                        return
                    digest.update(piece)
                    left -= len(piece)
                body = digest.hexdigest().encode()
            else:
                body = b"ok"
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def read_head(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    return head.decode("latin-1")


async def probe(port, stop, latencies):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    while not stop.is_set():
        started = time.monotonic()
        writer.write(b"GET /probe HTTP/1.1\r\nHost: relay\r\n\r\n")
        head = await asyncio.wait_for(read_head(reader), 10)
        length = int(head.lower().split("content-length:")[1].split("\r\n")[0])
        await reader.readexactly(length)
        latencies.append(time.monotonic() - started)
        await asyncio.sleep(0.02)
    writer.close()


class Watch:
    """Samples the relay's RSS and runs the probe while a step runs."""

    def __init__(self, port, pid):
        self.port, self.pid = port, pid
        self.samples, self.latencies, self.stop = [], [], asyncio.Event()

    async def __aenter__(self):
        self.tasks = [asyncio.create_task(self.sample()),
                      asyncio.create_task(probe(self.port, self.stop, self.latencies))]
        return self

    async def sample(self):
        while not self.stop.is_set():
            self.samples.append(rss_mb(self.pid))
            await asyncio.sleep(0.1)

    async def __aexit__(self, *exc):
        self.stop.set()
        await asyncio.gather(*self.tasks)

    def report(self, name, extra=""):
        latencies = sorted(self.latencies) or [float("nan")]
        p99 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))]
        print("%-8s peak RSS %.1f MB, last %.1f MB; probe p99 %.1f ms over %d; %s" % (
            name, max(self.samples), self.samples[-1], p99 * 1000, len(latencies), extra),
            flush=True)


async def step_reply(port, pid):
    async with Watch(port, pid) as watch:
        reader, writer = await asyncio.open_connection("127.0.0.1", port, limit=1 << 20)
        writer.write(b"GET /big/%d HTTP/1.1\r\nHost: relay\r\n\r\n" % GIB)
        head = await read_head(reader)
        digest, got = hashlib.sha256(), 0
        chunked = "transfer-encoding: chunked" in head.lower()
        while got < GIB:  # slowly: 256 KiB each 5 ms, about 50 MB/s
            if chunked:
                size = int((await reader.readuntil(b"\r\n"))[:-2], 16)
                if size == 0:
                    break
                piece = await reader.readexactly(size)
                await reader.readexactly(2)
            else:
                piece = await reader.read(256 * 1024)
                if not piece:
                    break
            digest.update(piece)
            got += len(piece)
            await asyncio.sleep(0.005 * len(piece) / (256 * 1024))
        writer.close()
    match = digest.hexdigest() == pattern_digest(GIB) and got == GIB
    watch.report("reply", "%d bytes, SHA-256 %s" % (got, "matches" if match else "DIFFERS"))


async def step_upload(port, pid):
    async with Watch(port, pid) as watch:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"PUT /sink HTTP/1.1\r\nHost: relay\r\nContent-Length: %d\r\n\r\n" % GIB)
        for _ in range(GIB // len(BLOCK)):
            writer.write(BLOCK)
            await writer.drain()
        head = await asyncio.wait_for(read_head(reader), 120)
        body = await reader.read(64)
        writer.close()
    match = body.decode() == pattern_digest(GIB)
    watch.report("upload", "%s; robot's SHA-256 %s" % (head.split("\r\n")[0],
                                                       "matches" if match else "DIFFERS"))


async def step_endless(port, pid, seconds=20):
    async with Watch(port, pid) as watch:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(b"GET /endless HTTP/1.1\r\nHost: relay\r\n\r\n")
        await asyncio.sleep(seconds)  # never reads
        writer.close()
    early = max(watch.samples[: len(watch.samples) // 4] or [0])
    watch.report("endless", "peak in the first quarter %.1f MB" % early)


async def main(relay_port, relay_pid, robot_port, steps):
    server = await asyncio.start_server(serve_robot, "127.0.0.1", robot_port)
    known = {"reply": step_reply, "upload": step_upload, "endless": step_endless}
    for name in steps or list(known):
        try:
            await asyncio.wait_for(known[name](relay_port, relay_pid), SEND_LIMIT)
        except Exception as error:  # the relay died or a step hung: say so, go on
            print("%-8s failed: %r; relay %s" % (name, error, "alive" if os.path.exists(
                "/proc/%d" % relay_pid) else "GONE"), flush=True)
    server.close()


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]))
