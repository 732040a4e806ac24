#!/usr/bin/env python3
"""An HTTP/2 client (prior knowledge) that fetches PATH once and writes the body it got to
OUTFILE. Prints the status and how the stream ended: "end" (a clean end of stream) or
"reset" (RST_STREAM or the connection closed first). With "slow" it reads slowly, so that
the server must wait for the client's flow-control window; with "put:N" it sends a PUT whose
body is N bytes of the robot stand-in's pattern, as the flow-control window allows, and
with "put-sized:N" the same with its content-length.

Usage: h2_fetch.py PORT PATH OUTFILE [slow | put:N | put-sized:N]
"""

import socket
import sys
import time

import h2.config
import h2.connection
import h2.events


def pattern(size):
    return bytes(((i * 131 + i // 251) & 0xff) for i in range(size))


def send_what_fits(connection, upload):
    """Sends as much of the rest of the upload as the windows allow; True once all is out."""
    while upload["at"] < len(upload["body"]):
        room = min(connection.local_flow_control_window(1), connection.max_outbound_frame_size)
        if room <= 0:
            return False
        piece = upload["body"][upload["at"]:upload["at"] + room]
        upload["at"] += len(piece)
        connection.send_data(1, piece, end_stream=upload["at"] == len(upload["body"]))
    return True


def main(port, path, out_path, mode):
    status, ending, body = None, "reset", bytearray()
    slow = mode == "slow"
    upload = None
    headers = [(":method", "GET"), (":path", path), (":scheme", "http"),
               (":authority", "relay.test")]
    if mode.startswith("put"):
        size = int(mode.split(":")[1])
        upload = {"body": pattern(size), "at": 0}
        headers[0] = (":method", "PUT")
        if mode.startswith("put-sized"):
            headers.append(("content-length", str(size)))
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        connection.initiate_connection()
        connection.send_headers(1, headers, end_stream=upload is None)
        if upload:
            send_what_fits(connection, upload)
        sock.sendall(connection.data_to_send())
        done = False
        while not done:
            data = sock.recv(65536)
            if not data:
                break
            for event in connection.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    status = dict(event.headers).get(b":status", b"?").decode()
                elif isinstance(event, h2.events.DataReceived):
                    body += event.data
                    if slow:
                        time.sleep(0.001)
                    connection.acknowledge_received_data(event.flow_controlled_length, 1)
                elif isinstance(event, h2.events.StreamEnded):
                    ending, done = "end", True
                elif isinstance(event, (h2.events.StreamReset, h2.events.ConnectionTerminated)):
                    done = True
            if upload and not done:
                send_what_fits(connection, upload)
            sock.sendall(connection.data_to_send())
    with open(out_path, "wb") as out:
        out.write(body)
    print(status, ending)


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else "")
