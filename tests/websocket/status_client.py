"""A status WebSocket client on a second WebSocket stack (Python websockets).

Usage: status_client.py PORT. Exits 0 when every check holds."""

import asyncio
import json
import sys

import websockets

UNPROCESSABLE = "unprocessable-command"


async def main(port: int) -> None:
    uri = f"ws://127.0.0.1:{port}/proxy/status"
    async with websockets.connect(uri, compression=None) as ws:
        first = json.loads(await asyncio.wait_for(ws.recv(), 10))
        assert first["type"] == "proxy_status" and first["version"] == 1, first

        # Ping: the layer answers with a pong.
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 10)

        # Binary gets no answer: the next message answers the text sent after it.
        await ws.send(b"\x00\x01binary")
        await ws.send("hello")
        answer = json.loads(await asyncio.wait_for(ws.recv(), 10))
        assert answer["payload"]["error_code"] == UNPROCESSABLE, answer

        # The close handshake started by the client completes.
        await asyncio.wait_for(ws.close(code=1000, reason="bye"), 10)
        assert ws.close_code == 1000, ws.close_code


if __name__ == "__main__":
    asyncio.run(main(int(sys.argv[1])))
