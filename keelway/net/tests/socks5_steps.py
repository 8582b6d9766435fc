#!/usr/bin/env python3
"""Drives one TCP connection to a SOCKS5 server through a list of steps and prints
"ok", or what went wrong at which step.

usage: socks5_steps.py PORT STEP...
  s:HEX   send the bytes
  r:HEX   receive exactly these bytes
  c       the server closes the connection (end of stream or reset)
  o       the connection is still open 300 ms later, with nothing received
  f       end the sending (shutdown for writing); the connection stays open for reading
  w:MS    wait
"""
import socket
import sys
import time


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def main():
    port = int(sys.argv[1])
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    for i, step in enumerate(sys.argv[2:]):
        kind, _, arg = step.partition(":")
        if kind == "s":
            sock.sendall(bytes.fromhex(arg))
        elif kind == "r":
            want = bytes.fromhex(arg)
            got = recv_exact(sock, len(want))
            if got != want:
                print(f"step {i}: expected {want.hex()} got {got.hex()}")
                return 1
        elif kind == "c":
            try:
                rest = sock.recv(65536)
            except ConnectionResetError:
                rest = b""
            except socket.timeout:
                print(f"step {i}: still open")
                return 1
            if rest:
                print(f"step {i}: expected close, got {rest.hex()}")
                return 1
        elif kind == "o":
            sock.settimeout(0.3)
            try:
                rest = sock.recv(65536)
                print(f"step {i}: expected open, got {'close' if not rest else rest.hex()}")
                return 1
            except socket.timeout:
                pass
            sock.settimeout(5)
        elif kind == "f":
            sock.shutdown(socket.SHUT_WR)
        elif kind == "w":
            time.sleep(int(arg) / 1000)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
