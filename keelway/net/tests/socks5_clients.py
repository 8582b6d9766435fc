#!/usr/bin/env python3
"""SOCKS5 clients for the listener tests (stdlib only); each prints "ok" or what failed.

  upload PROXY_PORT FILE
      starts a TCP server that answers the SHA-256 of everything it received once the
      sender has shut down writing, uploads FILE to it through the proxy, shuts down
      writing and checks the answer
  many PROXY_PORT N
      N concurrent CONNECTs through the proxy to an echo server of its own, each
      sending and reading back 4096 bytes
  handshakes PROXY_PORT N
      N concurrent greetings and CONNECTs through the proxy to a server of its own that
      only accepts; prints the seconds from the first connect to the last reply
  udp PROXY_HOST PROXY_PORT ECHO_PORT
      one UDP ASSOCIATE: prints the reply's length, whether a socket of another
      program with SO_REUSEADDR could bind the relay's port too ("relay port shared")
      or not ("relay port own"), sends a FRAG 1 datagram (to port
      9), one from 127.0.0.2 (to port 10), two to the echo server at 127.0.0.1 and one
      to port 2, prints what came back as "echoed A,B", then closes the control
      connection when a line arrives on standard input
"""
import asyncio
import hashlib
import os
import socket
import sys
import threading
import time


def socks_connect(sock, host, port):
    sock.sendall(b"\x05\x01\x00")
    if sock.recv(2) != b"\x05\x00":
        raise RuntimeError("greeting refused")
    if ":" in host:
        addr = b"\x04" + socket.inet_pton(socket.AF_INET6, host)
    else:
        addr = b"\x01" + socket.inet_aton(host)
    sock.sendall(b"\x05\x01\x00" + addr + port.to_bytes(2, "big"))
    reply = recv_exact(sock, 4)
    if reply[1] != 0:
        raise RuntimeError(f"REP {reply[1]}")
    recv_exact(sock, (4 if reply[3] == 1 else 16) + 2)


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise RuntimeError(f"closed after {len(data)} of {n} bytes")
        data += chunk
    return data


def upload(proxy_port, path):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)

    def serve():
        conn, _ = server.accept()
        h = hashlib.sha256()
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            h.update(chunk)
        conn.sendall(h.hexdigest().encode())
        conn.close()

    t = threading.Thread(target=serve)
    t.start()
    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=30)
    socks_connect(sock, "127.0.0.1", server.getsockname()[1])
    with open(path, "rb") as f:
        sock.sendall(f.read())
    sock.shutdown(socket.SHUT_WR)
    answer = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            break
        answer += chunk
    t.join()
    with open(path, "rb") as f:
        want = hashlib.sha256(f.read()).hexdigest()
    return "ok" if answer.decode() == want else f"checksum {answer!r} != {want}"


async def many(proxy_port, n):
    async def echo(reader, writer):
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
        writer.close()

    server = await asyncio.start_server(echo, "127.0.0.1", 0, backlog=2048)
    echo_port = server.sockets[0].getsockname()[1]
    payload = os.urandom(4096)
    started = asyncio.Event()
    ready = 0

    # At most this many connections wait to be accepted at once: a burst beyond the
    # listener's backlog makes the kernel answer with SYN cookies, whose late ACKs
    # leave half-open connections on the server that no client will ever close.
    accepting = asyncio.Semaphore(64)

    async def one(i):
        nonlocal ready
        async with accepting:
            reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
            writer.write(b"\x05\x01\x00")
            if await reader.readexactly(2) != b"\x05\x00":
                raise RuntimeError("greeting refused")
        writer.write(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + echo_port.to_bytes(2, "big"))
        reply = await reader.readexactly(10)
        if reply[1] != 0:
            raise RuntimeError(f"REP {reply[1]}")
        ready += 1
        if ready == n:
            started.set()
        await started.wait()  # every handshake is done before any transfer
        writer.write(payload)
        if await reader.readexactly(len(payload)) != payload:
            raise RuntimeError("echo differs")
        writer.close()
        await writer.wait_closed()

    results = await asyncio.gather(*(one(i) for i in range(n)), return_exceptions=True)
    server.close()
    failed = [r for r in results if isinstance(r, BaseException)]
    return "ok" if not failed else f"{len(failed)} failed: {failed[0]!r}"


def udp(proxy_host, proxy_port, echo_port):
    family = socket.AF_INET6 if ":" in proxy_host else socket.AF_INET
    control = socket.socket(family, socket.SOCK_STREAM)
    control.settimeout(10)
    control.connect((proxy_host, proxy_port))
    control.sendall(b"\x05\x01\x00")
    if control.recv(2) != b"\x05\x00":
        return "greeting refused"
    control.sendall(b"\x05\x03\x00\x01" + bytes(6))
    head = recv_exact(control, 4)
    rest = recv_exact(control, (4 if head[3] == 1 else 16) + 2)
    reply = head + rest
    print(f"reply {len(reply)} {reply[1]}", flush=True)
    if reply[1] != 0:
        return "refused"
    if head[3] == 1:
        relay = (socket.inet_ntoa(rest[:4]), int.from_bytes(rest[4:6], "big"))
    else:
        relay = (socket.inet_ntop(socket.AF_INET6, rest[:16]), int.from_bytes(rest[16:18], "big"))
    # A second socket on the relay's port would take the datagrams meant for the relay.
    squatter = socket.socket(family, socket.SOCK_DGRAM)
    squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        squatter.bind(relay)
        print("relay port shared", flush=True)
    except OSError:
        print("relay port own", flush=True)
    squatter.close()
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.settimeout(5)

    def header(port, frag=0):
        return b"\x00\x00" + bytes([frag]) + b"\x01" + socket.inet_aton("127.0.0.1") + port.to_bytes(2, "big")

    sock.sendto(header(9, frag=1) + b"fragment", relay)
    if family == socket.AF_INET:
        foreign = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        foreign.bind(("127.0.0.2", 0))
        foreign.sendto(header(10) + b"foreign", relay)
    sock.sendto(header(echo_port) + b"one", relay)
    sock.sendto(header(echo_port) + b"two", relay)
    sock.sendto(header(2) + b"refused", relay)
    echoed = []
    for _ in range(2):
        data, _ = sock.recvfrom(65536)
        if data[:10] != header(echo_port):
            return f"bad header {data[:10].hex()}"
        echoed.append(data[10:].decode())
    print("echoed " + ",".join(echoed), flush=True)
    sys.stdin.readline()
    control.close()
    return "ok"


async def handshakes(proxy_port, n):
    held = []

    async def accept(reader, writer):
        held.append(writer)

    server = await asyncio.start_server(accept, "127.0.0.1", 0, backlog=4096)
    target = server.sockets[0].getsockname()[1]
    request = b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + target.to_bytes(2, "big")

    async def one():
        reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
        writer.write(b"\x05\x01\x00")
        await reader.readexactly(2)
        writer.write(request)
        reply = await reader.readexactly(10)
        if reply[1] != 0:
            raise RuntimeError(f"REP {reply[1]}")
        return writer

    start = time.monotonic()
    writers = await asyncio.gather(*(one() for _ in range(n)))
    elapsed = time.monotonic() - start
    for w in writers:
        w.close()
    for w in held:
        w.close()
    server.close()
    return f"{elapsed:.4f}"


def main():
    cmd = sys.argv[1]
    port = int(sys.argv[2]) if cmd != "udp" else 0
    if cmd == "upload":
        print(upload(port, sys.argv[3]))
    elif cmd == "udp":
        print(udp(sys.argv[2], int(sys.argv[3]), int(sys.argv[4])))
    elif cmd == "handshakes":
        print(asyncio.run(handshakes(port, int(sys.argv[3]))))
    elif cmd == "many":
        print(asyncio.run(many(port, int(sys.argv[3]))))
    else:
        print(f"unknown command {cmd}")
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
