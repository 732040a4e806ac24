#!/usr/bin/env python3
"""The robot's WebSocket service for the load runs: echoes every message on 127.0.0.1.

Usage: ws_echo.py PORT SECONDS   (ends by itself after SECONDS)
"""

import asyncio
import sys

import websockets


async def echo(socket):
    try:
        async for message in socket:
            await socket.send(message)
    except websockets.ConnectionClosed:
        pass


async def main(port, seconds):
    async with websockets.serve(echo, "127.0.0.1", port, max_size=None, ping_interval=None):
        print("listening", flush=True)
        await asyncio.sleep(seconds)


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1]), float(sys.argv[2])))
