#!/usr/bin/env python3
"""An HTTP/2 client (prior knowledge) that fetches PATH once and writes the body it got to
OUTFILE. Prints the status and how the stream ended: "end" (a clean end of stream) or
"reset" (RST_STREAM or the connection closed first). Reads slowly when SLOW is given, so
that the server must wait for the client's flow-control window.

Usage: h2_fetch.py PORT PATH OUTFILE [SLOW]
"""

import socket
import sys
import time

import h2.config
import h2.connection
import h2.events


def main(port, path, out_path, slow):
    status, ending, body = None, "reset", bytearray()
    with socket.create_connection(("127.0.0.1", port), timeout=20) as sock:
        connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        connection.initiate_connection()
        connection.send_headers(1, [(":method", "GET"), (":path", path), (":scheme", "http"),
                                    (":authority", "relay.test")], end_stream=True)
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
            sock.sendall(connection.data_to_send())
    with open(out_path, "wb") as out:
        out.write(body)
    print(status, ending)


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2], sys.argv[3], len(sys.argv) > 4)
