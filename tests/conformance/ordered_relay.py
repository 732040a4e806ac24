"""Ordered relaying under load: many relays at once, each carrying a stream of text
messages to the robot stand-in's echo and back, checked message by message for loss,
duplication, reordering and corruption.

Each relay sends MESSAGES texts while it reads the echoes; both directions are busy at
the same time. Sizes run from 0 B to 64 KiB, mostly small (a skewed draw, with exactly
0 B and exactly 64 KiB in every stream), in multibyte UTF-8. Every non-empty message
starts with "relay:seq:" and the receiver compares each echo with the size and SHA-256 of
the message sent at that position, so an empty message lost or doubled is caught too.

Usage: ordered_relay.py RELAY_HOST [--relays N] [--messages N] [--processes N] [--seed N]
The bounded run in ctest is 10 relays x 1,000 messages; the heavy run is
  ordered_relay.py build/dev/tests/conformance/relay_host --relays 100 --messages 10000
Prints the figures (messages and bytes each way, time, lost/duplicated/reordered/corrupt)
and exits 0 only when every message came back once, in order and unchanged."""

import argparse
import asyncio
import bisect
import hashlib
import multiprocessing
import os
import random
import sys
import time

import websockets

from wsframes import RelayHost

MAX_SIZE = 64 * 1024
# Code points of one to four bytes in UTF-8, so that sizes cut across every width.
ALPHABET = "abcXYZ019 -\u00e9\u00df\u00b5\u0416\u4e16\u754c\u3042\u20ac\U0001f916\U0001f600\U00010348"


def make_pool(seed: int):
    rng = random.Random(seed)
    text = "".join(rng.choice(ALPHABET) for _ in range(3 * MAX_SIZE))
    ends, at = [], 0
    for ch in text:
        at += len(ch.encode())
        ends.append(at)
    return text, ends


def draw_size(rng: random.Random, index: int, count: int) -> int:
    if index == count // 2:
        return 0
    if index == count - 1:
        return MAX_SIZE
    r = rng.random()
    if r < 0.02:
        return 0
    if r < 0.80:
        return rng.randint(1, 256)
    if r < 0.95:
        return rng.randint(257, 4096)
    if r < 0.99:
        return rng.randint(4097, 32768)
    return rng.randint(32769, MAX_SIZE)


def make_message(pool, rng: random.Random, relay: int, index: int, size: int) -> str:
    """A text of `size` UTF-8 bytes (at least its header), cut at a code point."""
    if size == 0:
        return ""
    text, ends = pool
    head = f"{relay}:{index}:"
    want = size - len(head)
    if want <= 0:
        return head
    start = rng.randrange(len(text) - MAX_SIZE)
    base = ends[start - 1] if start else 0
    stop = bisect.bisect_right(ends, base + want, lo=start)
    taken = (ends[stop - 1] if stop > start else base) - base
    return head + text[start:stop] + "x" * (want - taken)


def classify(got: str, index: int, relay: int) -> str:
    head = got.split(":", 2)
    if len(head) == 3 and head[0] == str(relay) and head[1].isdigit():
        seq = int(head[1])
        if seq < index:
            return "duplicated"
        if seq > index:
            return "lost"
        return "corrupt"
    return "lost" if got == "" else "corrupt"


async def one_relay(port: int, relay: int, count: int, seed: int, pool, figures: dict) -> None:
    rng = random.Random(seed * 1_000_003 + relay)
    sent = asyncio.Queue()  # (size, digest) of every message in flight, in sending order
    uri = f"ws://127.0.0.1:{port}/ordered/{relay}?seed={seed}"
    async with websockets.connect(uri, compression=None, max_size=None, ping_interval=None,
                                  open_timeout=60, close_timeout=30, max_queue=64) as ws:
        async def send_all():
            for index in range(count):
                message = make_message(pool, rng, relay, index, draw_size(rng, index, count))
                data = message.encode()
                sent.put_nowait((len(data), hashlib.sha256(data).digest()))
                await ws.send(message)
                figures["bytes_up"] += len(data)
                figures["sent"] += 1

        async def receive_all():
            for index in range(count):
                got = await asyncio.wait_for(ws.recv(), 120)
                if not isinstance(got, str):
                    figures["corrupt"] += 1
                    continue
                size, digest = await sent.get()
                data = got.encode()
                figures["received"] += 1
                figures["bytes_down"] += len(data)
                if len(data) != size or hashlib.sha256(data).digest() != digest:
                    # Every later message would be out of step too: count the first only.
                    kind = classify(got, index, relay)
                    figures[kind] += 1
                    raise RuntimeError(f"message {index}: {kind}")

        await asyncio.gather(send_all(), receive_all())


async def run_group(port: int, relays: list, count: int, seed: int) -> dict:
    figures = {"sent": 0, "received": 0, "bytes_up": 0, "bytes_down": 0, "lost": 0,
               "duplicated": 0, "corrupt": 0, "failed_relays": 0, "examples": []}
    pool = make_pool(seed)
    outcomes = await asyncio.gather(*(one_relay(port, r, count, seed, pool, figures) for r in relays),
                                    return_exceptions=True)
    for relay, outcome in zip(relays, outcomes):
        if isinstance(outcome, BaseException):
            figures["failed_relays"] += 1
            if len(figures["examples"]) < 5:
                figures["examples"].append(f"relay {relay}: {outcome!r}")
    return figures


def group_main(args) -> dict:
    port, relays, count, seed = args
    return asyncio.run(run_group(port, relays, count, seed))


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("relay_host")
    parser.add_argument("--relays", type=int, default=10)
    parser.add_argument("--messages", type=int, default=1000)
    parser.add_argument("--processes", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    host = RelayHost(args.relay_host, lifetime=7200)
    try:
        before = host.counts()
        groups = [list(range(p, args.relays, args.processes)) for p in range(args.processes)]
        groups = [g for g in groups if g]
        started = time.monotonic()
        with multiprocessing.get_context("spawn").Pool(len(groups)) as pool:
            results = pool.map(group_main, [(host.port, g, args.messages, args.seed) for g in groups])
        elapsed = time.monotonic() - started
        total = {k: sum(r[k] for r in results) for k in results[0] if k != "examples"}
        examples = [e for r in results for e in r["examples"]]
        after = host.wait_counts({"requests": before["requests"] + args.relays,
                                  "ended_without_frame": before["ended_without_frame"] + args.relays})
    finally:
        host.stop()

    expected = args.relays * args.messages
    load = os.getloadavg()
    print(f"{args.relays} relays x {args.messages} messages each way in {elapsed:.1f} s "
          f"(load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}, {len(groups)} client processes)")
    print(f"up: {total['sent']} messages, {total['bytes_up']} bytes; "
          f"down: {total['received']} messages, {total['bytes_down']} bytes; "
          f"{(total['bytes_up'] + total['bytes_down']) / elapsed / 1e6:.1f} MB/s through the relay")
    print(f"lost {total['lost']}, duplicated {total['duplicated']}, reordered or corrupt "
          f"{total['corrupt']}, failed relays {total['failed_relays']}")
    robot_ok = (after["requests"] - before["requests"] == args.relays
                and after["ended_without_frame"] - before["ended_without_frame"] == args.relays
                and after["closed_by_frame"] == before["closed_by_frame"])
    if not robot_ok:
        print(f"robot side: {before} -> {after}, expected {args.relays} handshakes and releases")
    for example in examples:
        print("  " + example)
    ok = (total["sent"] == expected and total["received"] == expected and total["lost"] == 0
          and total["duplicated"] == 0 and total["corrupt"] == 0 and total["failed_relays"] == 0
          and total["bytes_up"] == total["bytes_down"] and robot_ok)
    print("ok" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
