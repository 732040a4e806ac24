#!/usr/bin/env python3
"""Heavy load against a running relay (not in CI; minutes, thousands of sockets).

run_load.sh starts the relay (relay_for_bench), nginx as the robot's HTTP service and
ws_echo.py behind nginx's /ws/ as its WebSocket service, then calls this with the relay's
port and process id. Each step prints its figures and the relay process's resident memory,
threads and open descriptors before and after it:

  idle     1,000 idle keep-alive connections and 256 relayed WebSockets held open while 300
           fresh requests are timed (p99 wanted under 100 ms); then every idle connection
           and every WebSocket must still be served
  forward  100,000 forwarded requests over 1,000 keep-alive connections, each reply
           checked against its request: 0 errors wanted
  status   50 status clients each receiving 1,000 address events, none more than 8 behind
           the announcer: 0 lost, duplicated or reordered wanted, and no client cut off
  h2load   h2load -c100 -m10 -n100000 against h2c: 0 failed or errored wanted
  idle10k  10,000 idle connections (start the relay with a soft descriptor limit of 1024:
           RELAY_NOFILE=1024 run_load.sh ...) while a keep-alive client keeps asking: every
           request answered wanted; then, past the head time limit, the idle ones closed by
           the relay and the keep-alive client still served
  slow     slowhttptest slow headers, then slow body, 1,000 connections for 30 s each, with
           a fresh probe request every second that must be answered

Usage: http_load.py RELAY_PORT RELAY_PID [step ...]
Everything talks to 127.0.0.1 only, and every loop is bounded.
"""

import asyncio
import json
import multiprocessing
import os
import resource
import shutil
import subprocess
import sys
import time

import websockets

HOST = "127.0.0.1"


def footprint(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = value.split()
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return "rss %.1f MB, %s threads, %d fds" % (
        int(fields["VmRSS"][0]) / 1024, fields["Threads"][0], fds)


def load_average():
    with open("/proc/loadavg") as loadavg:
        return " ".join(loadavg.read().split()[:3])


async def read_reply(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    body = await reader.readexactly(length) if length else b""
    return int(head[9:12]), body


async def request_on(reader, writer, path, close=False):
    writer.write(b"GET %s HTTP/1.1\r\nHost: r\r\n%s\r\n" %
                 (path.encode(), b"Connection: close\r\n" if close else b""))
    await writer.drain()
    return await read_reply(reader)


async def fresh_request(port, path="/fresh", timeout=10):
    started = time.monotonic()
    reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), timeout)
    try:
        status, body = await asyncio.wait_for(request_on(reader, writer, path, close=True), timeout)
    finally:
        writer.close()
    return status, body, time.monotonic() - started


def percentile(sorted_values, share):
    return sorted_values[min(len(sorted_values) - 1, int(len(sorted_values) * share))]


async def step_idle(port, idle_count=1000, ws_count=256, fresh_count=300):
    idle = []
    for _ in range(idle_count):
        idle.append(await asyncio.open_connection(HOST, port))
    for index, (reader, writer) in enumerate(idle[:10]):  # a few have served a request
        status, body = await request_on(reader, writer, "/warm/%d" % index)
        assert status == 200 and body == b"/warm/%d" % index, (status, body)
    sockets = []
    for index in range(ws_count):
        socket = await websockets.connect("ws://%s:%d/ws/%d" % (HOST, port, index),
                                          ping_interval=None, open_timeout=20)
        await socket.send("open %d" % index)
        assert await asyncio.wait_for(socket.recv(), 20) == "open %d" % index
        sockets.append(socket)

    times, failures = [], 0
    for index in range(fresh_count):
        status, body, took = await fresh_request(port, "/fresh/%d" % index)
        failures += status != 200 or body != b"/fresh/%d" % index
        times.append(took)
    times.sort()

    # Everything held open must still be served.
    idle_served = 0
    for index, (reader, writer) in enumerate(idle):
        status, body = await asyncio.wait_for(request_on(reader, writer, "/idle/%d" % index), 20)
        idle_served += status == 200 and body == b"/idle/%d" % index
        writer.close()
    ws_served = 0
    for index, socket in enumerate(sockets):
        await socket.send("still %d" % index)
        ws_served += await asyncio.wait_for(socket.recv(), 20) == "still %d" % index
        await socket.close()
    print("idle: %d idle keep-alive connections + %d relayed WebSockets open; %d fresh requests: "
          "p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d failed; afterwards %d/%d idle connections "
          "and %d/%d WebSockets served" %
          (idle_count, ws_count, fresh_count, percentile(times, 0.5) * 1e3,
           percentile(times, 0.99) * 1e3, times[-1] * 1e3, failures, idle_served, idle_count,
           ws_served, ws_count))


async def step_idle10k(port, pid, idle_count=10_000, asks=50, head_limit=60):
    reader, writer = await asyncio.open_connection(HOST, port)

    async def ask(count, label):
        served = 0
        for index in range(count):
            path = "/ka/%s/%d" % (label, index)
            try:
                status, body = await asyncio.wait_for(request_on(reader, writer, path), 20)
                served += status == 200 and body == path.encode()
            except (asyncio.TimeoutError, ConnectionError, asyncio.IncompleteReadError):
                break
        return served

    warm = await ask(1, "warm")
    idle, refused = [], 0

    async def open_one():
        nonlocal refused
        try:
            idle.append(await asyncio.wait_for(asyncio.open_connection(HOST, port), 5))
        except (asyncio.TimeoutError, OSError):
            refused += 1

    for first in range(0, idle_count, 500):
        await asyncio.gather(*(open_one() for _ in range(min(500, idle_count - first))))
    held = footprint(pid)
    during = await ask(asks, "during")
    try:
        fresh_status, _, _ = await fresh_request(port, "/fresh/idle10k", timeout=20)
    except (asyncio.TimeoutError, OSError):
        fresh_status = "no reply"
    print("idle10k: %d/%d idle connections open (%d not connected); relay %s; keep-alive client: "
          "%d/1 before, %d/%d while they are held; a fresh connection: %s" %
          (len(idle), idle_count, refused, held, warm, during, asks, fresh_status), flush=True)

    # Past the head limit the relay closes every connection that never sent a request.
    await asyncio.sleep(head_limit + 5)
    keep_alive_after = await ask(asks, "after")  # 65 s idle: under the 75 s keep-alive limit
    past_limit = footprint(pid)  # before this side closes its ends
    closed = 0
    for idle_reader, idle_writer in idle:
        try:
            closed += await asyncio.wait_for(idle_reader.read(1), 0.01) == b""
        except (asyncio.TimeoutError, ConnectionError):
            pass
        idle_writer.close()
    print("idle10k: after %d s: %d/%d idle connections closed by the relay; relay %s; keep-alive "
          "client %d/%d" % (head_limit + 5, closed, len(idle), past_limit, keep_alive_after,
                            asks), flush=True)
    writer.close()


async def forward_connections(port, first, count, per):
    errors = []

    async def one(index):
        try:
            reader, writer = await asyncio.open_connection(HOST, port)
            for i in range(per):
                path = "/load/%d/%d" % (index, i)
                status, body = await asyncio.wait_for(request_on(reader, writer, path), 60)
                if status != 200 or body != path.encode():
                    errors.append("connection %d request %d: %d %r" % (index, i, status, body[:80]))
                    break
            writer.close()
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError) as error:
            errors.append("connection %d: %r" % (index, error))

    await asyncio.gather(*(one(first + i) for i in range(count)))
    return errors


def forward_process(args):
    port, first, count, per = args
    return asyncio.run(forward_connections(port, first, count, per))


def step_forward(port, total=100_000, connections=1000, processes=4):
    per = total // connections
    share = connections // processes
    started = time.monotonic()
    with multiprocessing.Pool(processes) as pool:
        results = pool.map(forward_process,
                           [(port, p * share, share, per) for p in range(processes)])
    seconds = time.monotonic() - started
    errors = [error for result in results for error in result]
    print("forward: %d requests over %d connections in %.1f s (%.0f req/s, %d client processes), "
          "%d errors" % (total, connections, seconds, total / seconds, processes, len(errors)))
    for error in errors[:10]:
        print("  " + error)


def address(index):
    return "127.0.%d.%d" % (index // 250, index % 250 + 1)


async def step_status(port, clients=50, events=1000, window=8):
    received = [0] * clients
    problems = []
    changed = asyncio.Condition()
    sockets = []
    for _ in range(clients):
        socket = await websockets.connect("ws://%s:%d/proxy/status" % (HOST, port),
                                          ping_interval=None, max_queue=None)
        first = json.loads(await asyncio.wait_for(socket.recv(), 20))
        assert first["type"] == "proxy_status", first
        sockets.append(socket)

    async def read(index, socket):
        try:
            while received[index] < events:
                event = json.loads(await asyncio.wait_for(socket.recv(), 60))
                want = address(received[index])
                if event != {"type": "ip", "action": "set", "payload": {"ip": want}}:
                    problems.append("client %d, event %d: %r instead of %s" %
                                    (index, received[index], event, want))
                    return
                received[index] += 1
                async with changed:
                    changed.notify_all()
        except (websockets.ConnectionClosed, asyncio.TimeoutError) as error:
            problems.append("client %d after %d events: %r" % (index, received[index], error))
            async with changed:
                changed.notify_all()

    readers = [asyncio.create_task(read(i, s)) for i, s in enumerate(sockets)]
    started = time.monotonic()
    announcer = sockets[0]
    for index in range(events):
        async with changed:
            await asyncio.wait_for(
                changed.wait_for(lambda: problems or min(received) >= index - window), 60)
        if problems:
            break
        await announcer.send(json.dumps(
            {"type": "ip", "action": "set", "payload": {"ip": address(index)}}))
    await asyncio.wait_for(asyncio.gather(*readers), 120)
    seconds = time.monotonic() - started
    # Back to the robot behind the relay for the steps that follow.
    await announcer.send('{"type":"ip","action":"set","payload":{"ip":"127.0.0.1"}}')
    await asyncio.wait_for(announcer.recv(), 20)
    for socket in sockets:
        await socket.close()
    print("status: %d clients x %d events (at most %d behind) in %.1f s: %d events delivered of "
          "%d, %d lost/reordered/cut off" %
          (clients, events, window, seconds, sum(received), clients * events, len(problems)))
    for problem in problems[:10]:
        print("  " + problem)


def step_h2load(port):
    if not shutil.which("h2load"):
        print("h2load: not installed (Debian nghttp2-client)")
        return
    out = subprocess.run(["h2load", "-c100", "-m10", "-n100000", "http://%s:%d/h2" % (HOST, port)],
                         capture_output=True, text=True, timeout=900).stdout
    for line in out.splitlines():
        if line.startswith(("finished in", "requests:", "status codes:", "traffic:")):
            print("h2load: " + line.strip())


async def probe_every_second(port, seconds):
    failures, slowest, probes = 0, 0.0, 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        tick = time.monotonic()
        probes += 1
        try:
            status, _, took = await fresh_request(port, "/probe", timeout=5)
            failures += status != 200
            slowest = max(slowest, took)
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError):
            failures += 1
        await asyncio.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
    return probes, failures, slowest


def step_slow(port, pid, seconds=30):
    if not shutil.which("slowhttptest"):
        print("slow: slowhttptest not installed (Debian slowhttptest)")
        return
    for mode, flags in [("slow headers", ["-H"]), ("slow body", ["-B", "-s", "8192"])]:
        run = subprocess.Popen(["slowhttptest", *flags, "-c", "1000", "-r", "500", "-i", "5",
                                "-x", "24", "-l", str(seconds), "-p", "3",
                                "-u", "http://%s:%d/slow" % (HOST, port)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(3)  # let it open its connections
        during = footprint(pid)
        probes, failures, slowest = asyncio.run(probe_every_second(port, seconds - 4))
        out, _ = run.communicate(timeout=120)
        connected = max((int(line.split()[-1]) for line in out.splitlines()
                         if line.strip().startswith("connected:")), default=-1)
        print("slow: %s, 1000 connections for %d s (at most %d connected at once): %d probes, "
              "%d failed, slowest %.1f ms; relay while held: %s" %
              (mode, seconds, connected, probes, failures, slowest * 1e3, during))


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    port, pid = int(sys.argv[1]), int(sys.argv[2])
    steps = {
        "idle": lambda: asyncio.run(step_idle(port)),
        "forward": lambda: step_forward(port),
        "status": lambda: asyncio.run(step_status(port)),
        "h2load": lambda: step_h2load(port),
        "slow": lambda: step_slow(port, pid),
        "idle10k": lambda: asyncio.run(step_idle10k(port, pid)),
    }
    # idle10k is asked for by name: it wants the relay started with a low descriptor limit.
    for name in sys.argv[3:] or [name for name in steps if name != "idle10k"]:
        print("%s: before: %s; load average %s" % (name, footprint(pid), load_average()), flush=True)
        steps[name]()
        time.sleep(1)
        print("%s: after: %s; load average %s" % (name, footprint(pid), load_average()), flush=True)


if __name__ == "__main__":
    main()
