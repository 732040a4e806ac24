#!/usr/bin/env python3
"""Heavy load and fault runs against the real server (not in CI; minutes, many sockets).

Starts relay_under_test (the real server with the robot stand-in behind it, relay enabled
for 127.0.0.1) and runs, printing figures and the server's resident memory before and after
each step:

  idle      1,000 idle keep-alive connections held open while fresh requests are timed (p99)
  forward   100,000 forwarded requests over 1,000 keep-alive connections, 0 errors wanted
  h2load    h2load -c100 -m10 -n100000 against h2c (when h2load is installed)
  slow      slowhttptest slow headers and slow body, 1,000 connections, while a probe checks
            that fresh requests are still answered (when slowhttptest is installed)
  faults    robot resets mid-body (503), client vanishes mid-request, mid-body and while
            waiting for a robot that never answers; the server keeps answering

Usage: http_load.py BUILD_DIR/tests/robustness/relay_under_test [step ...]
Everything talks to 127.0.0.1 only, and every loop is bounded.
"""

import concurrent.futures
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def thread_count(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def read_reply(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("closed before the head")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("closed in the body")
        body += chunk
    return int(head[9:12]), body


def fresh_request(port, path="/fresh"):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(b"GET %s HTTP/1.1\r\nHost: r\r\nConnection: close\r\n\r\n" % path.encode())
        status, _ = read_reply(sock)
    return status, time.monotonic() - started


class Relay:
    def __init__(self, program):
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        words = self.process.stdout.readline().split()
        self.port, self.robot_port = int(words[1]), int(words[3])

    def memory(self):
        return "rss %.1f MB, %d threads" % (rss_mb(self.process.pid), thread_count(self.process.pid))

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def step_idle(relay):
    idle = [socket.create_connection(("127.0.0.1", relay.port)) for _ in range(1000)]
    for sock in idle[:10]:  # a few have served a request, the rest never sent a byte
        sock.sendall(b"GET /warm HTTP/1.1\r\nHost: r\r\n\r\n")
        read_reply(sock)
    times = []
    for _ in range(300):
        status, seconds = fresh_request(relay.port)
        assert status == 200, status
        times.append(seconds)
    times.sort()
    print("idle: 1000 idle keep-alive connections; fresh requests p50 %.2f ms, p99 %.2f ms" %
          (times[len(times) // 2] * 1e3, times[int(len(times) * 0.99)] * 1e3))
    for sock in idle:
        sock.close()


def step_forward(relay, total=100_000, connections=1000):
    per = total // connections
    errors = []

    def worker(index):
        try:
            with socket.create_connection(("127.0.0.1", relay.port), timeout=30) as sock:
                for i in range(per):
                    sock.sendall(b"GET /load/%d/%d HTTP/1.1\r\nHost: r\r\n\r\n" % (index, i))
                    status, body = read_reply(sock)
                    if status != 200 or b"/load/%d/%d " % (index, i) not in body:
                        errors.append("connection %d request %d: %d" % (index, i, status))
                        return
        except OSError as error:
            errors.append("connection %d: %s" % (index, error))

    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(connections) as pool:
        list(pool.map(worker, range(connections)))
    seconds = time.monotonic() - started
    print("forward: %d requests over %d connections in %.1f s (%.0f req/s), %d errors" %
          (per * connections, connections, seconds, per * connections / seconds, len(errors)))
    for error in errors[:10]:
        print("  " + error)


def step_h2load(relay):
    if not shutil.which("h2load"):
        print("h2load: not installed (Debian nghttp2-client)")
        return
    out = subprocess.run(["h2load", "-c100", "-m10", "-n100000",
                          "http://127.0.0.1:%d/h2" % relay.port],
                         capture_output=True, text=True, timeout=600).stdout
    for line in out.splitlines():
        if line.startswith(("finished in", "requests:", "status codes:")):
            print("h2load: " + line.strip())


def probe_while(relay, seconds):
    """Fresh requests every 0.2 s for `seconds`: how many failed and the slowest one."""
    failures, slowest, end = 0, 0.0, time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            status, took = fresh_request(relay.port)
            failures += status != 200
            slowest = max(slowest, took)
        except OSError:
            failures += 1
        time.sleep(0.2)
    return failures, slowest


def step_slow(relay):
    if not shutil.which("slowhttptest"):
        print("slow: slowhttptest not installed")
        return
    for mode, flag in [("slow headers", "-H"), ("slow body", "-B")]:
        run = subprocess.Popen(["slowhttptest", flag, "-c", "1000", "-r", "200", "-i", "10",
                                "-l", "30", "-u", "http://127.0.0.1:%d/slow" % relay.port],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        failures, slowest = probe_while(relay, 30)
        run.wait(timeout=120)
        print("slow: %s, 1000 connections for 30 s: %d failed probes, slowest %.1f ms" %
              (mode, failures, slowest * 1e3))


def step_faults(relay):
    # The robot resets mid-body: an error reply, and the next request is served.
    status, _ = fresh_request(relay.port, "/reset")
    print("faults: robot reset mid-body -> %d" % status)
    # Clients that vanish: mid-head, mid-body, and while the robot never answers.
    for _ in range(200):
        with socket.create_connection(("127.0.0.1", relay.port)) as sock:
            sock.sendall(b"GET /vanish HTTP/1.1\r\nHost:")
        with socket.create_connection(("127.0.0.1", relay.port)) as sock:
            sock.sendall(b"POST /vanish HTTP/1.1\r\nHost: r\r\nContent-Length: 100\r\n\r\nhalf")
    before = relay.memory()
    for _ in range(100):
        with socket.create_connection(("127.0.0.1", relay.port)) as sock:
            sock.sendall(b"GET /hang HTTP/1.1\r\nHost: r\r\n\r\n")
            time.sleep(0.01)
    time.sleep(1)
    print("faults: 100 clients gave up on a robot that never answers: %s before, %s after" %
          (before, relay.memory()))
    status, _ = fresh_request(relay.port)
    print("faults: afterwards a fresh request -> %d" % status)


STEPS = {"idle": step_idle, "forward": step_forward, "h2load": step_h2load,
         "slow": step_slow, "faults": step_faults}


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    relay = Relay(sys.argv[1])
    for name in sys.argv[2:] or list(STEPS):
        print("%s: before: %s" % (name, relay.memory()))
        STEPS[name](relay)
        print("%s: after: %s" % (name, relay.memory()))
    relay.stop()


if __name__ == "__main__":
    main()
