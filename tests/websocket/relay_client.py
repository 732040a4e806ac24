"""A relay client on a second WebSocket stack (Python websockets).

Usage: relay_client.py PORT. The relay in front of PORT leads to the robot stand-in's
echo. Exits 0 when every check holds."""

import asyncio
import sys

import websockets


async def main(port: int) -> None:
    uri = f"ws://127.0.0.1:{port}/motion?speed=1"
    async with websockets.connect(uri, compression=None, max_size=None) as ws:
        for text in ["hello", "h\u00e9llo \u2713", ""]:
            await ws.send(text)
            echoed = await asyncio.wait_for(ws.recv(), 10)
            assert echoed == text, (echoed, text)

        # The relay's own layer answers the ping; nothing reaches the robot.
        pong = await ws.ping(b"relay?")
        await asyncio.wait_for(pong, 10)

        await ws.send(b"binary is dropped")
        await ws.send("after")
        assert await asyncio.wait_for(ws.recv(), 10) == "after"

        # The close handshake started by the client is answered with the same code.
        await asyncio.wait_for(ws.close(code=1001, reason="leaving"), 10)
        assert ws.close_code == 1001, ws.close_code


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
