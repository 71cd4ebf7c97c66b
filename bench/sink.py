#!/usr/bin/env python3
"""Loopback printer for bench/run: accepts connections on 127.0.0.1, drains each, saves the
first job's bytes to FILE. Prints its port on the first line."""
import socket
import sys

srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(64)
print(srv.getsockname()[1], flush=True)
first = True
while True:
    conn, _ = srv.accept()
    data = bytearray()
    while True:
        chunk = conn.recv(65536)
        if not chunk:
            break
        data += chunk
    conn.close()
    if first:
        with open(sys.argv[1], "wb") as f:
            f.write(data)
        first = False
