#!/usr/bin/env python3
"""An HTTP/2 client (prior knowledge) that gives up on requests: on one connection it asks
for PATH on two streams, resets the first once the request is out, then leaves the
connection with the second still waiting. Prints "sent" when done.

Usage: h2_give_up.py PORT PATH
"""

import socket
import sys
import time

import h2.config
import h2.connection


def main(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        connection.initiate_connection()
        headers = [(":method", "GET"), (":path", path), (":scheme", "http"),
                   (":authority", "relay.test")]
        connection.send_headers(1, headers, end_stream=True)
        connection.send_headers(3, headers, end_stream=True)
        sock.sendall(connection.data_to_send())
        time.sleep(0.2)  # both requests reach the robot
        connection.reset_stream(1)
        sock.sendall(connection.data_to_send())
        time.sleep(0.2)
    print("sent")


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2])
